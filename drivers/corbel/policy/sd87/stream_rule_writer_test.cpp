/*
 * Tests the stream-rule, signature-content and IDS-signature builders by building records and
 * checking bytes at the layout offsets. Referenced data is read back through RecordLayout_GetBlob
 * and RecordLayout_GetArrayItem. A parameterised suite runs sd87_testing::broken over each
 * SignatureFault. Each faulted signature must still validate against its layout while only the
 * named content or parser kind changes. A separate test applies each RecordFault and expects
 * RecordLayout_Validate to refuse the result. The last test validates every sample rule and
 * signature, and each content item of every signature.
 */
#include "sd87/stream_rule_writer.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "common/bytes.h"
#include "testing/sd87/faults.h"
#include "testing/sd87/net_addr.h"
#include "testing/sd87/samples.h"

namespace {

using namespace sd87::writer;
using sd87_testing::broken;
using sd87_testing::ConditionBuilder;
using sd87_testing::RecordFault;
using sd87_testing::SignatureFault;

// Copies `length` bytes starting at `offset`. The caller keeps the range inside `bytes`.
Bytes slice(const Bytes& bytes, size_t offset, size_t length) {
  return Bytes(bytes.begin() + static_cast<ptrdiff_t>(offset), bytes.begin() + static_cast<ptrdiff_t>(offset + length));
}

// Returns the bytes a reference field at `ref` points to. It throws when RecordLayout_GetBlob
// refuses, so the test fails instead of comparing unread data.
Bytes blob_of(const Bytes& payload, const RecordLayout& layout, uint32_t ref) {
  const UCHAR* data = nullptr;
  ULONG length = 0;
  if (!RecordLayout_GetBlob(payload.data(), payload.size(), &layout, ref, &data, &length)) {
    throw std::runtime_error("reference outside the record");
  }
  return Bytes(data, data + length);
}

// Returns item `index` of the signature's contents array, or throws when RecordLayout_GetArrayItem
// finds no such item.
Bytes content_of(const Bytes& signature, ULONG index) {
  const UCHAR* data = nullptr;
  ULONG length = 0;
  if (!RecordLayout_GetArrayItem(signature.data(), signature.size(), &kLayoutIDSSignature, kIDSSignatureContentsRef,
                                 index, &data, &length)) {
    throw std::runtime_error("no such content");
  }
  return Bytes(data, data + length);
}

// ---- Stream filtration rules

TEST(Sd87StreamRuleWriter, AnEmptyRuleIsZeroedAndValidates) {
  // With no setters called, the record is kStreamRuleMinimumSize zero bytes: every reference is
  // empty and the variable part has length zero.
  const Bytes payload = StreamRuleRecord().build();
  EXPECT_EQ(payload, Bytes(kStreamRuleMinimumSize, 0));
  EXPECT_TRUE(RecordLayout_Validate(payload.data(), payload.size(), &kLayoutStreamFiltrationRule));
}

TEST(Sd87StreamRuleWriter, FieldsLieAtTheirOffsets) {
  const Identifier id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const NetAddrCondition web = ConditionBuilder::masked("10.0.0.0", "255.0.0.0").ports(80, 80);
  const NetAddrCondition any = ConditionBuilder::any();
  const Bytes payload = StreamRuleRecord()
                            .rule_id(id)
                            .directions({1, 3})
                            .options(kStreamRuleOptionStarPieces | kStreamRuleOptionAnyByte)
                            .pattern("a*b?")
                            .side0({web, any})
                            .side1({any})
                            .action(kStreamRuleActionBlock)
                            .flags(0x5A)
                            .build();
  ASSERT_TRUE(RecordLayout_Validate(payload.data(), payload.size(), &kLayoutStreamFiltrationRule));
  EXPECT_EQ(slice(payload, kStreamRuleIdOffset, 16), Bytes(id.begin(), id.end()));
  // Directions {1, 3} set only enable bytes 1 and 3.
  EXPECT_EQ(slice(payload, kStreamRuleDirectionEnablesOffset, 4), (Bytes{0, 1, 0, 1}));
  // The two options ORed together are expected to read 0x06.
  EXPECT_EQ(payload[kStreamRuleOptionsOffset], 0x06);
  EXPECT_EQ(blob_of(payload, kLayoutStreamFiltrationRule, kStreamRulePatternRef), (Bytes{'a', '*', 'b', '?'}));
  // Side 0 stores its conditions back to back in the order given: web, then any.
  Bytes side0 = stored_bytes(web);
  const Bytes any_bytes = stored_bytes(any);
  side0.insert(side0.end(), any_bytes.begin(), any_bytes.end());
  EXPECT_EQ(blob_of(payload, kLayoutStreamFiltrationRule, kStreamRuleSide0ConditionsRef), side0);
  EXPECT_EQ(blob_of(payload, kLayoutStreamFiltrationRule, kStreamRuleSide1ConditionsRef), any_bytes);
  EXPECT_EQ(read_le32(payload.data() + kStreamRuleActionOffset), kStreamRuleActionBlock);
  EXPECT_EQ(payload[kStreamRuleFlagsOffset], 0x5A);
  // The variable part holds the 4 pattern bytes, two 45-byte conditions for side 0 and one for
  // side 1: 4 + 90 + 45 = 139.
  EXPECT_EQ(read_le32(payload.data() + kStreamRuleVariableLengthOffset), 4u + 2 * 45 + 45);
}

TEST(Sd87StreamRuleWriter, DirectionsReplaceEarlierOnesAndRefuseKindsBeyondThree) {
  StreamRuleRecord rule;
  // The second call replaces the first, leaving only kind 2 enabled.
  rule.directions({0, 1, 2, 3}).directions({2});
  EXPECT_EQ(slice(rule.build(), kStreamRuleDirectionEnablesOffset, 4), (Bytes{0, 0, 1, 0}));
  // Kind 4 is one past the last kind, 3, so directions throws.
  EXPECT_THROW(rule.directions({4}), std::out_of_range);
}

TEST(Sd87StreamRuleWriter, ConditionBytesAreStoredAsGiven) {
  // 44 bytes is one short of a 45-byte stored condition. The side*_bytes setters store bytes as
  // given, with no check that they form whole conditions.
  const Bytes partial(44, 0x33);
  const Bytes payload = StreamRuleRecord().side0_bytes(partial).side1_bytes({}).build();
  EXPECT_EQ(blob_of(payload, kLayoutStreamFiltrationRule, kStreamRuleSide0ConditionsRef), partial);
  EXPECT_TRUE(blob_of(payload, kLayoutStreamFiltrationRule, kStreamRuleSide1ConditionsRef).empty());
}

// ---- Signature contents

TEST(Sd87StreamRuleWriter, AContentHoldsItsPatternAfterTheFixedPart) {
  const Bytes plain = IDSSigContentRecord().pattern("GET").build();
  // With nothing else in the variable part, "GET" starts at variable offset 0. The record is the
  // fixed part plus 3 bytes, and the pattern length and V both equal 3.
  ASSERT_EQ(plain.size(), kIDSSigContentVariablePartOffset + 3);
  EXPECT_EQ(read_le32(plain.data() + kIDSSigContentPatternLengthOffset), 3u);
  EXPECT_EQ(read_le32(plain.data() + kIDSSigContentPatternOffsetOffset), 0u);
  EXPECT_EQ(read_le32(plain.data() + kIDSSigContentVariableLengthOffset), 3u);
  EXPECT_EQ(slice(plain, kIDSSigContentVariablePartOffset, 3), (Bytes{'G', 'E', 'T'}));

  // As the rule conversion stores a piece: the length leaves the zero byte out, V counts it.
  const Bytes terminated = IDSSigContentRecord().pattern("ab", true).build();
  // Three stored bytes ("ab" plus its zero) after the 33-byte fixed part give 36 bytes, written
  // here as 2 + 34.
  ASSERT_EQ(terminated.size(), 2u + 34);
  EXPECT_EQ(read_le32(terminated.data() + kIDSSigContentPatternLengthOffset), 2u);
  EXPECT_EQ(read_le32(terminated.data() + kIDSSigContentVariableLengthOffset), 3u);
  EXPECT_EQ(terminated.back(), 0);

  // A content with nothing set is its minimum size, all zero.
  EXPECT_EQ(IDSSigContentRecord().build(), Bytes(kIDSSigContentMinimumSize, 0));
}

TEST(Sd87StreamRuleWriter, AContentCarriesItsOptionsPlacementAndLimits) {
  const Bytes content = IDSSigContentRecord()
                            .options(kIDSSigContentOptionCaseInsensitive | kIDSSigContentOptionLiteralQuestionMark)
                            .placement(2)
                            .buffer_kind(7)
                            .absolute_length(-2)
                            .absolute_start(9)
                            .distance(-3)
                            .relative_length(12)
                            .build();
  // The two option bits ORed together are expected to read 0x82.
  EXPECT_EQ(content[kIDSSigContentOptionsOffset], 0x82);
  EXPECT_EQ(content[kIDSSigContentPlacementOffset], 2);
  EXPECT_EQ(content[kIDSSigContentBufferKindOffset], 7);
  // Negative limits are stored in two's complement: -2 reads back as 0xFFFFFFFE and -3 as
  // 0xFFFFFFFD.
  EXPECT_EQ(read_le32(content.data() + kIDSSigContentAbsoluteLengthOffset), 0xFFFFFFFEu);
  EXPECT_EQ(read_le32(content.data() + kIDSSigContentAbsoluteStartOffset), 9u);
  EXPECT_EQ(read_le32(content.data() + kIDSSigContentDistanceOffset), 0xFFFFFFFDu);
  EXPECT_EQ(read_le32(content.data() + kIDSSigContentRelativeLengthOffset), 12u);
}

// ---- Signatures

TEST(Sd87StreamRuleWriter, ASignatureHoldsItsHeadConditionsContentsAndText) {
  // The two bytes not listed are followed by zeros, so the identifier is 0xEE, 1 and fourteen zero
  // bytes.
  const Identifier id{0xEE, 1};
  const NetAddrCondition any = ConditionBuilder::any();
  IDSSigContentRecord first;
  first.pattern("ab");
  IDSSigContentRecord second;
  second.pattern("cde", true);
  const Bytes payload = IDSSignatureRecord()
                            .id(id)
                            .flags(kIDSSignatureFlagList2)
                            .parser_kind(1)
                            .action(2)
                            .side0_mode(0, 1)
                            .side1_mode(3)
                            .rule_directions(3)
                            .direction_bits(kIDSSignatureFromRule | 0x28)
                            .side1({any})
                            .contents({first, second})
                            .text("sig", true)
                            .build();
  ASSERT_TRUE(RecordLayout_Validate(payload.data(), payload.size(), &kLayoutIDSSignature));
  EXPECT_EQ(slice(payload, 0, 16), Bytes(id.begin(), id.end()));
  // Reading from the flags word: flags 4, parser kind 1, action 2, side-0 mode 0 with
  // unconditional 1, side-1 mode 3 with its unconditional byte left 0 by the default argument,
  // rule directions 3, then the direction bits as little-endian 0x28, 0x01.
  EXPECT_EQ(slice(payload, kIDSSignatureFlagsOffset, 13), (Bytes{4, 0, 0, 0, 1, 2, 0, 1, 3, 0, 3, 0x28, 0x01}));
  // Side 0 is never set, so its reference is empty.
  EXPECT_TRUE(blob_of(payload, kLayoutIDSSignature, kIDSSignatureSide0ConditionsRef).empty());
  EXPECT_EQ(blob_of(payload, kLayoutIDSSignature, kIDSSignatureSide1ConditionsRef), stored_bytes(any));
  EXPECT_EQ(blob_of(payload, kLayoutIDSSignature, kIDSSignatureTextRef), (Bytes{'s', 'i', 'g', 0}));
  // The array count is read straight from the contents reference field.
  EXPECT_EQ(ReadBlobArrayRef(payload.data() + kIDSSignatureContentsRef).count, 2u);
  EXPECT_EQ(content_of(payload, 0), first.build());
  EXPECT_EQ(content_of(payload, 1), second.build());
}

TEST(Sd87StreamRuleWriter, ASignatureWithoutContentsHasAnEmptyArray) {
  const Bytes payload = IDSSignatureRecord().build();
  // An empty contents array is all zeros too, so the signature is its minimum size, all zero, and
  // still validates.
  EXPECT_EQ(payload, Bytes(kIDSSignatureMinimumSize, 0));
  EXPECT_TRUE(RecordLayout_Validate(payload.data(), payload.size(), &kLayoutIDSSignature));
}

// Each fault keeps the signature's framing sound (its layout validates) and breaks what the
// signature check refuses beyond it.
struct SignatureFaultCase {
  const char* name;
  SignatureFault fault;
  uint8_t parser_kind;
  uint64_t element_length;  // of the first content
  uint64_t pattern_end;     // 33 + pattern offset + pattern length, in 64 bits
};

// In the base case the first content is "abcd" plus its zero after the 33-byte fixed part: 38
// bytes, with the pattern ending at 33 + 0 + 4 = 37. ContentBelowFixedPart leaves 32 bytes, one
// short of the fixed part. PatternBeyondContent ends the pattern at 39, past the 38-byte element.
// The two wrap cases make offset plus length exceed 32 bits. UnknownParserKind changes only the
// parser kind, to 9.
const SignatureFaultCase kSignatureFaults[] = {
    {"None", SignatureFault::None, 1, 33 + 4 + 1, 33 + 4},
    {"ContentBelowFixedPart", SignatureFault::ContentBelowFixedPart, 1, 32, 33 + 4},
    {"PatternBeyondContent", SignatureFault::PatternBeyondContent, 1, 33 + 4 + 1, 33 + 4 + 1 + 1},
    {"PatternOffsetWraps", SignatureFault::PatternOffsetWraps, 1, 33 + 4 + 1, 33 + 0xFFFFFFFFull + 2},
    {"PatternLengthWraps", SignatureFault::PatternLengthWraps, 1, 33 + 4 + 1, 33 + 1 + 0xFFFFFFFFull},
    {"UnknownParserKind", SignatureFault::UnknownParserKind, 9, 33 + 4 + 1, 33 + 4},
};

class Sd87SignatureFault : public testing::TestWithParam<SignatureFaultCase> {};

// Builds one fixed signature and applies the case's fault. The framing must still validate, and
// the named field must change while the second content and the text stay as built.
TEST_P(Sd87SignatureFault, BreaksOnlyWhatItNames) {
  const SignatureFaultCase& c = GetParam();
  IDSSigContentRecord first;
  first.pattern("abcd", true);
  IDSSigContentRecord second;
  second.pattern("z");
  IDSSignatureRecord signature;
  signature.parser_kind(1).contents({first, second}).text("t");
  const Bytes payload = broken(signature, c.fault);
  // ASSERT because the reads below rely on RecordLayout_GetArrayItem and GetBlob finding sound
  // framing.
  ASSERT_TRUE(RecordLayout_Validate(payload.data(), payload.size(), &kLayoutIDSSignature));
  EXPECT_EQ(payload[kIDSSignatureParserKindOffset], c.parser_kind);
  const Bytes content = content_of(payload, 0);
  EXPECT_EQ(content.size(), c.element_length);
  // Reads the pattern words only when the content has at least 8 bytes. Every row here has at
  // least 32, so the check always runs.
  if (content.size() >= 8) {
    // The sum is taken in 64 bits so a wrapping offset or length shows up. In 32 bits, 33 +
    // 0xFFFFFFFF + 2 would come out as 34.
    const uint64_t end = uint64_t{kIDSSigContentVariablePartOffset} +
                         read_le32(content.data() + kIDSSigContentPatternOffsetOffset) +
                         read_le32(content.data() + kIDSSigContentPatternLengthOffset);
    EXPECT_EQ(end, c.pattern_end);
  }
  EXPECT_EQ(content_of(payload, 1), second.build());
  EXPECT_EQ(blob_of(payload, kLayoutIDSSignature, kIDSSignatureTextRef), (Bytes{'t'}));
  // The builder itself is left as it was.
  EXPECT_EQ(broken(signature, SignatureFault::None), signature.build());
}

// Each instance is named after its case's `name`, so failures read as
// Faults/Sd87SignatureFault.BreaksOnlyWhatItNames/<name>.
INSTANTIATE_TEST_SUITE_P(Faults, Sd87SignatureFault, testing::ValuesIn(kSignatureFaults),
                         [](const auto& fault_case) { return std::string(fault_case.param.name); });

TEST(Sd87StreamRuleWriter, AContentFaultNeedsAContent) {
  // A content fault needs a first content to alter; on a signature with none, broken throws
  // std::logic_error.
  EXPECT_THROW(broken(IDSSignatureRecord(), SignatureFault::PatternBeyondContent), std::logic_error);
  // The parser-kind fault touches only the fixed part, so it works without contents.
  EXPECT_NO_THROW(broken(IDSSignatureRecord(), SignatureFault::UnknownParserKind));
}

TEST(Sd87StreamRuleWriter, FramingFaultsOfASignatureAreRefusedByItsLayout) {
  IDSSigContentRecord content;
  content.pattern("x");
  IDSSignatureRecord signature;
  // The side-0 condition and the single content give the signature a reference and an array for
  // the framing faults to break.
  signature.side0({ConditionBuilder::any()}).contents({content});
  for (const RecordFault fault :
       {RecordFault::BelowMinimumSize, RecordFault::VariableLengthBeyondRecord, RecordFault::ReferenceBeyondEnd,
        RecordFault::ArrayCountCannotFit, RecordFault::ArrayElementBeyondEnd}) {
    const Bytes payload = broken(signature, SignatureFault::None, fault);
    // The fault is printed as its integer value so a failure names the case.
    EXPECT_FALSE(RecordLayout_Validate(payload.data(), payload.size(), &kLayoutIDSSignature))
        << static_cast<int>(fault);
  }
}

// ---- Samples

TEST(Sd87StreamRuleWriter, EverySampleValidatesWithItsLayout) {
  // Stream-rule samples are checked at the record level only.
  for (const auto& [name, payload] : sd87_testing::sample_stream_rules()) {
    EXPECT_TRUE(RecordLayout_Validate(payload.data(), payload.size(), &kLayoutStreamFiltrationRule)) << name;
  }
  for (const auto& [name, payload] : sd87_testing::sample_ids_signatures()) {
    // ASSERT because the contents count below is read raw, before any content is looked up.
    ASSERT_TRUE(RecordLayout_Validate(payload.data(), payload.size(), &kLayoutIDSSignature)) << name;
    const ULONG count = ReadBlobArrayRef(payload.data() + kIDSSignatureContentsRef).count;
    // Each sample signature must carry at least one content.
    EXPECT_GT(count, 0u) << name;
    for (ULONG i = 0; i < count; ++i) {
      const Bytes content = content_of(payload, i);
      // Each content item must also validate as a record of its own layout.
      EXPECT_TRUE(RecordLayout_Validate(content.data(), content.size(), &kLayoutIDSSigContent)) << name << " " << i;
    }
  }
}

}  // namespace
