// IDS signatures: the record check, the conversion of stream filtration rules, the signature table
// a snapshot builds, the lists per parser kind and the address tests, on snapshots of the test's
// own, and the type-6 records of a configuration loaded through the store.

#include "policy/signatures/ids/ids_signatures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/objects.h"
#include "corbel/ids_signatures.h"
#include "ids_signatures_internal.h"
#include "km/control/pool.h"
#include "km/status.h"
#include "sd87/server_policy_defaults.h"
#include "sd87/stream_rule_writer.h"
#include "sd87/writer.h"
#include "testing/corbel/corbel_fixture.h"
#include "testing/sd87/faults.h"
#include "testing/sd87/net_addr.h"
#include "testing/sd87/samples.h"
#include "testing/support/fuzz_seeds.h"

namespace {

using sd87::writer::Bytes;
using sd87::writer::ConfigInformationRecord;
using sd87::writer::ContainerBuilder;
using sd87::writer::CurrentServerPolicyRecord;
using sd87::writer::IDSConfigRecord;
using sd87::writer::RecordBuilder;
using sd87_testing::ConditionBuilder;
using sd87_testing::net_addr;

// The layout content() builds IDSSigContent elements with: the minimum size is one byte past the
// variable part's offset, the variable length sits at its own offset, and the remaining two fields
// are left empty.
constexpr RecordLayout kContentLayout = {kIDSSigContentVariablePartOffset + 1, kIDSSigContentVariableLengthOffset, 0,
                                         nullptr};

// Copies the text's bytes with no terminating zero added, so std::string("ab\0", 3) keeps its zero
// byte as a third pattern byte.
Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Packs a condition list into its stored form, one sizeof(NetAddrCondition) slot per condition. An
// empty list gives an empty blob, which the conversion reads as a side with no conditions.
Bytes conditions(const std::vector<NetAddrCondition>& list) {
  Bytes out(list.size() * sizeof(NetAddrCondition));
  // The copy is guarded because data() of an empty vector may be null, and memcpy with a null
  // pointer is undefined even for a zero size.
  if (!list.empty()) std::memcpy(out.data(), list.data(), out.size());
  return out;
}

// An IDSSigContent with its pattern at the start of the variable part.
Bytes content(const std::string& pattern, uint8_t options = kIDSSigContentOptionLiteralQuestionMark) {
  RecordBuilder record(kContentLayout);
  // append returns where the pattern lands inside the variable part. That offset is stored as the
  // pattern offset, so pattern_of reads it back at the variable part's offset plus this value.
  const uint32_t at = record.append(bytes_of(pattern));
  record.set_u32(kIDSSigContentPatternLengthOffset, static_cast<uint32_t>(pattern.size()))
      .set_u32(kIDSSigContentPatternOffsetOffset, at)
      .set_u8(kIDSSigContentOptionsOffset, options);
  return record.build();
}

// A signature of the IDS base: parser kind, direction bits, flags and its contents; both sides
// pass unconditionally unless told otherwise.
struct SignatureSpec {
  // The defaults give one content "abc" on parser kind 1. Both sides are unconditional, so the
  // "unconditional sides" address case below matches with no further setup.
  std::vector<Bytes> contents = {content("abc")};
  uint8_t parser_kind = 1;
  uint16_t directions = 0xFF;
  uint8_t flags = 0;
  // Per-side address mode, read by the address test only when that side's unconditional byte is 0.
  // The "mode 0 without the unconditional byte" case shows that mode 0 then still reads the
  // conditions.
  uint8_t modes[2] = {0, 0};
  uint8_t unconditional[2] = {1, 1};
  Bytes side_conditions[2];
  // Written at the identifier offset. identifiers(), pattern_items() and SearchLog::event read it
  // back from byte 0 of the record, and the debug line prints identifier 4 as {00000004-0000-...}.
  uint8_t identifier = 1;
};

// Builds the record with kLayoutIDSSignature: the contents go in as a blob array and the two
// condition lists as blobs. The text reference is left empty.
Bytes signature_record(const SignatureSpec& spec) {
  RecordBuilder record(kLayoutIDSSignature);
  record.set_u8(kIDSSignatureIdOffset, spec.identifier)
      .set_u8(kIDSSignatureFlagsOffset, spec.flags)
      .set_u8(kIDSSignatureParserKindOffset, spec.parser_kind)
      .set_u8(kIDSSignatureSide0ModeOffset, spec.modes[0])
      .set_u8(kIDSSignatureSide0UnconditionalOffset, spec.unconditional[0])
      .set_u8(kIDSSignatureSide1ModeOffset, spec.modes[1])
      .set_u8(kIDSSignatureSide1UnconditionalOffset, spec.unconditional[1])
      .set_u16(kIDSSignatureDirectionBitsOffset, spec.directions)
      .array(kIDSSignatureContentsRef, spec.contents)
      .blob(kIDSSignatureSide0ConditionsRef, spec.side_conditions[0])
      .blob(kIDSSignatureSide1ConditionsRef, spec.side_conditions[1]);
  return record.build();
}

struct Release {
  // Drops the one reference that IDSSignature_Create or the conversion handed out, so each
  // SignaturePtr owns exactly that reference.
  void operator()(PVOID body) const { obj_release(body); }
};
using SignaturePtr = std::unique_ptr<IDSSignature, Release>;

// Uses EXPECT rather than ASSERT because gtest's ASSERT only works in functions returning void. On
// a failed create it returns an owner of null and the test goes on.
SignaturePtr make_signature(const SignatureSpec& spec) {
  const Bytes record = signature_record(spec);
  IDSSignature* made = nullptr;
  // Origin IDS_SIGNATURE_FROM_BASE with no rule pointer makes a base signature. The conversion
  // instead gives IDS_SIGNATURE_FROM_RULE and a pointer to the rule record.
  EXPECT_EQ(IDSSignature_Create(record.data(), record.size(), IDS_SIGNATURE_FROM_BASE, nullptr, &made), STATUS_SUCCESS);
  return SignaturePtr(made);
}

// A stream filtration rule: every direction, both sides "any address" with the ports given.
struct RuleSpec {
  // With these defaults, rule_record({}) converts to exactly one signature: pattern "abc", no
  // options, all four direction kinds on, an any-address condition on each side, and non-blocking
  // action 0.
  std::string pattern = "abc";
  uint8_t options = 0;
  uint8_t directions[4] = {1, 1, 1, 1};
  std::vector<NetAddrCondition> sides[2] = {{ConditionBuilder::any()}, {ConditionBuilder::any()}};
  uint32_t action = 0;
  uint8_t identifier = 7;
};

Bytes rule_record(const RuleSpec& spec) {
  RecordBuilder record(kLayoutStreamFiltrationRule);
  // Only the fields set here and the four direction bytes are written. Every other byte of the
  // fixed part keeps whatever RecordBuilder starts it with.
  record.set_u8(kStreamRuleIdOffset, spec.identifier)
      .set_u8(kStreamRuleOptionsOffset, spec.options)
      .set_u32(kStreamRuleActionOffset, spec.action)
      .blob(kStreamRulePatternRef, bytes_of(spec.pattern))
      .blob(kStreamRuleSide0ConditionsRef, conditions(spec.sides[0]))
      .blob(kStreamRuleSide1ConditionsRef, conditions(spec.sides[1]));
  // Each direction kind has its own byte at consecutive offsets. A non-zero byte enables that
  // kind, and all four at 0 gives the "no direction" rule that converts to nothing.
  for (int kind = 0; kind < 4; ++kind) record.set_u8(kStreamRuleDirectionEnablesOffset + kind, spec.directions[kind]);
  return record.build();
}

std::string pattern_of(const IDSSignature* signature, ULONG index) {
  const UCHAR* record = nullptr;
  ULONG size = 0;
  if (!IDSSignature_Content(signature, index, &record, &size)) return "<none>";
  const UCHAR* pattern =
      record + kIDSSigContentVariablePartOffset + read_le32(record + kIDSSigContentPatternOffsetOffset);
  return std::string(reinterpret_cast<const char*>(pattern), read_le32(record + kIDSSigContentPatternLengthOffset));
}

// A snapshot of the test's own holding only this module's piece, with a server policy and an
// IDSConfig the test sets.
class ScratchCfg {
 public:
  ScratchCfg() {
    // The piece is made through its own create hook and placed in slot 0, so Config_GetPart finds
    // it through kIDSSignaturesPart just as in a loaded snapshot.
    EXPECT_EQ(kIDSSignaturesPart.create_part(&cfg_, &cfg_.parts[0].part), STATUS_SUCCESS);
    cfg_.parts[0].hooks = &kIDSSignaturesPart;
    cfg_.part_count = 1;
    // A default server policy and base signatures switched on are the starting point; individual
    // tests override either one.
    set_policy(CurrentServerPolicyRecord());
    set_base_signatures(true);
  }
  // The destroy hook frees what the piece holds: its signatures, object slots, table and kept
  // rules.
  ~ScratchCfg() { kIDSSignaturesPart.destroy_part(&cfg_, cfg_.parts[0].part); }
  ScratchCfg(const ScratchCfg&) = delete;
  ScratchCfg& operator=(const ScratchCfg&) = delete;

  AuthModCfg* get() { return &cfg_; }
  IDSSignaturesPart* part() { return IDSSignatures_Part(&cfg_); }

  void set_policy(const CurrentServerPolicyRecord& record) {
    // The built bytes stay in policy_ so the snapshot's pointers live as long as the ScratchCfg.
    // The fixed part is also copied into server_policy_fixed.
    policy_ = record.build();
    std::memcpy(cfg_.server_policy_fixed, policy_.data(), kServerPolicyFixedSize);
    cfg_.server_policy = policy_.data();
    cfg_.server_policy_size = policy_.size();
  }
  // Bit 0 of IDSConfig byte 129: whether signatures of the IDS base go into the table.
  void set_base_signatures(bool on) {
    // The IDSConfig is all zeros apart from byte 129. The pointer is taken after assign because
    // assign may move the buffer.
    ids_config_.assign(kIDSConfigFixedSize, 0);
    ids_config_[129] = on ? 1 : 0;
    cfg_.ids_config = ids_config_.data();
    cfg_.ids_config_size = ids_config_.size();
  }

  NTSTATUS add(const std::vector<IDSSignature*>& signatures) {
    // Passes no fast-match objects, so only the signatures reach the piece.
    return Config_SigIDS_AddEx(&cfg_, signatures.data(), signatures.size(), nullptr, 0);
  }
  NTSTATUS read_rule(const Bytes& record) {
    // Calls the piece's record handler directly with the type-6 record type and turns its boolean
    // result into a status.
    return kIDSSignaturesPart.read_record(&cfg_, part(), AUTHMODCFG_STREAM_FILTRATION_RULE, record.data(),
                                          record.size())
               ? STATUS_SUCCESS
               : STATUS_UNSUCCESSFUL;
  }
  // Runs the load-finished hook, which builds the table. AFailedBuildKeepsThePreviousTable calls
  // it twice on the same snapshot.
  NTSTATUS finish() { return kIDSSignaturesPart.load_finished(&cfg_, part()); }

  // Returns null for a parser kind past the table, as the parser kind 9 checks rely on.
  const SigSearchTableEntry* entry(ULONG parser_kind, ULONG kind) { return SigIDS_Entry(&cfg_, parser_kind, kind); }

 private:
  AuthModCfg cfg_{};
  Bytes policy_;
  Bytes ids_config_;
};

class IDSSignaturesTest : public corbel_testing::CorbelTest {
 protected:
  void SetUp() override {
    CorbelTest::SetUp();
    // Debug lines are cleared at the start so count_lines only sees what this test produced.
    clear_debug_lines();
  }
  void TearDown() override {
    // Clears any injected pool failure so it cannot fire in a later test.
    km::control::reset_pool_failures();
    CorbelTest::TearDown();
  }
};

// ---- The record check

TEST_F(IDSSignaturesTest, TheRecordCheckRefusesMalformedContents) {
  struct Case {
    const char* why;
    std::function<Bytes()> record;
    bool accepted;
  };
  // Builds a default signature whose only content is the given element.
  const auto with_content = [](Bytes item) {
    SignatureSpec spec;
    spec.contents = {std::move(item)};
    return signature_record(spec);
  };
  // Starts from an "abcd" element and overrides its pattern offset, and its length when one is
  // given. For example, offset 1 with length 3 ends exactly at the element's end, while length 4
  // runs one byte past it.
  const auto content_with = [](uint32_t offset, std::optional<uint32_t> length) {
    Bytes item = content("abcd");
    write_le32(item.data() + kIDSSigContentPatternOffsetOffset, offset);
    if (length) write_le32(item.data() + kIDSSigContentPatternLengthOffset, *length);
    return item;
  };
  // The wrap cases need 64-bit sums: 0xFFFFFFFF + 2 is 1 in 32 bits, which would look in range.
  // Parser kinds 0 to 8 are accepted, matching the nine parser kinds of the table. A 32-byte
  // element falls below the 33-byte fixed part.
  const std::vector<Case> cases = {
      {"a sound signature", [] { return signature_record({}); }, true},
      {"no contents", [] { return signature_record({.contents = {}}); }, true},
      {"an empty pattern", [&] { return with_content(content("")); }, true},
      {"a content element of 32 bytes", [&] { return with_content(Bytes(32)); }, false},
      {"a pattern ending at the element's end", [&] { return with_content(content_with(1, 3)); }, true},
      {"a pattern one byte past the element", [&] { return with_content(content_with(1, 4)); }, false},
      {"a pattern offset that wraps in 32 bits", [&] { return with_content(content_with(0xFFFFFFFF, 2)); }, false},
      {"a pattern length that wraps in 32 bits", [&] { return with_content(content_with(1, 0xFFFFFFFF)); }, false},
      {"a record below its minimum", [] { return Bytes(kIDSSignatureMinimumSize - 1); }, false},
      {"parser kind 8", [] { return signature_record({.parser_kind = 8}); }, true},
      {"an unknown parser kind", [] { return signature_record({.parser_kind = 9}); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const Bytes record = c.record();
    EXPECT_EQ(IDSSignature_CheckRecord(record.data(), record.size()), c.accepted ? TRUE : FALSE);
    IDSSignature* made = nullptr;
    // IDSSignature_Create refuses exactly the records the check refuses, with
    // STATUS_INVALID_PARAMETER.
    EXPECT_EQ(IDSSignature_Create(record.data(), record.size(), IDS_SIGNATURE_FROM_BASE, nullptr, &made),
              c.accepted ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER);
    obj_release(made);
  }
}

// ---- The conversion of stream filtration rules

TEST_F(IDSSignaturesTest, RulesThatGiveNoSignatureConvertToNothing) {
  struct Case {
    const char* why;
    RuleSpec rule;
    bool warns;
  };
  RuleSpec no_direction;
  // All four direction bytes at 0 means the rule enables no direction kind.
  std::fill(std::begin(no_direction.directions), std::end(no_direction.directions), 0);
  RuleSpec no_side0;
  no_side0.sides[0].clear();
  RuleSpec no_side1;
  no_side1.sides[1].clear();
  RuleSpec stars;
  // With the star option, "**" splits into no non-empty piece, so no content is left.
  stars.pattern = "**";
  stars.options = kStreamRuleOptionStarPieces;
  RuleSpec empty;
  empty.pattern = "";
  // The first three cases fail silently. Only the two without a pattern piece log a warning naming
  // the pattern.
  const std::vector<Case> cases = {{"no direction", no_direction, false},
                                   {"an empty side-0 list", no_side0, false},
                                   {"an empty side-1 list", no_side1, false},
                                   {"only stars", stars, true},
                                   {"an empty pattern", empty, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Cleared per case so that each warning count covers one conversion only.
    clear_debug_lines();
    const Bytes record = rule_record(c.rule);
    IDSSignature* signature = nullptr;
    EXPECT_EQ(ConvertStreamFiltrationRuleToSignature(record.data(), &signature), STATUS_INVALID_PARAMETER);
    // The output pointer stays null on failure.
    EXPECT_EQ(signature, nullptr);
    EXPECT_EQ(count_lines("Unable to convert rule filter to signature: " + c.rule.pattern), c.warns ? 1u : 0u);
  }
}

TEST_F(IDSSignaturesTest, ARuleBecomesARawStreamSignature) {
  struct Case {
    const char* why;
    RuleSpec rule;
    std::vector<std::string> pieces;
    uint8_t content_options;
    uint8_t action;
    uint8_t rule_sides;
    uint16_t directions;
  };
  // Builds a rule from its pattern, options, four direction bytes and action.
  const auto rule = [](std::string pattern, uint8_t options, std::array<uint8_t, 4> directions, uint32_t action) {
    RuleSpec spec;
    spec.pattern = std::move(pattern);
    spec.options = options;
    std::copy(directions.begin(), directions.end(), spec.directions);
    spec.action = action;
    return spec;
  };
  // The action is compared as a whole 32-bit value: 0x102 has a low byte of 2 yet gives action 0,
  // so only exactly 2 blocks. A trailing zero byte is trimmed, so "ab\0" leaves the piece "ab".
  const std::vector<Case> cases = {
      {"one piece, every direction", rule("abc", 0, {1, 1, 1, 1}, 0), {"abc"}, 0x80, 0, 3, 0x1FF},
      {"a starred pattern gives two contents",
       rule("ab*cd", kStreamRuleOptionStarPieces, {1, 0, 0, 0}, 2),
       {"ab", "cd"},
       0x80,
       2,
       2,
       0x128},
      {"stars without the option are bytes", rule("ab*cd", 0, {0, 1, 0, 0}, 1), {"ab*cd"}, 0x80, 0, 1, 0x114},
      {"case-insensitive, \"?\" any byte",
       rule("a?c", kStreamRuleOptionCaseInsensitive | kStreamRuleOptionAnyByte, {0, 0, 1, 0}, 3),
       {"a?c"},
       0x02,
       0,
       1,
       0x141},
      {"only action 2 blocks", rule("x", 0, {0, 0, 0, 1}, 0x102), {"x"}, 0x80, 0, 2, 0x182},
      {"a final zero byte is not part of the pattern",
       rule(std::string("ab\0", 3), 0, {1, 0, 0, 0}, 0),
       {"ab"},
       0x80,
       0,
       2,
       0x128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const Bytes record = rule_record(c.rule);
    IDSSignature* made = nullptr;
    ASSERT_EQ(ConvertStreamFiltrationRuleToSignature(record.data(), &made), STATUS_SUCCESS);
    SignaturePtr signature(made);
    const UCHAR* fields = IDSSignature_Record(made);
    // The signature keeps a pointer to the rule record it came from rather than a copy of it.
    EXPECT_EQ(made->origin, IDS_SIGNATURE_FROM_RULE);
    EXPECT_EQ(made->rule, record.data());
    EXPECT_EQ(fields[kIDSSignatureIdOffset], c.rule.identifier);
    // Every converted rule becomes a parser kind 1 signature with flags 0 and an empty text
    // reference.
    EXPECT_EQ(fields[kIDSSignatureParserKindOffset], 1);
    EXPECT_EQ(fields[kIDSSignatureFlagsOffset], 0);
    EXPECT_EQ(fields[kIDSSignatureActionOffset], c.action);
    EXPECT_EQ(fields[kIDSSignatureRuleDirectionsOffset], c.rule_sides);
    EXPECT_EQ(read_le16(fields + kIDSSignatureDirectionBitsOffset), c.directions);
    EXPECT_EQ(ReadBlobRef(fields + kIDSSignatureTextRef).length, 0u);
    // The converted record passes the same check as base records, so the table build can treat
    // both origins alike.
    EXPECT_TRUE(IDSSignature_CheckRecord(fields, made->record_size));
    ASSERT_EQ(IDSSignature_ContentCount(made), c.pieces.size());
    for (ULONG k = 0; k < c.pieces.size(); ++k) {
      EXPECT_EQ(pattern_of(made, k), c.pieces[k]);
      const UCHAR* item = nullptr;
      ULONG size = 0;
      ASSERT_TRUE(IDSSignature_Content(made, k, &item, &size));
      // Each element is the 33-byte fixed part plus the piece plus a zero byte. For "abc" that is
      // 33 + 3 + 1 = 37, and the variable length of 4 counts the zero byte.
      EXPECT_EQ(size, c.pieces[k].size() + 34);
      EXPECT_EQ(item[kIDSSigContentOptionsOffset], c.content_options);
      EXPECT_EQ(read_le32(item + kIDSSigContentVariableLengthOffset), c.pieces[k].size() + 1);
      EXPECT_EQ(item[kIDSSigContentVariablePartOffset + c.pieces[k].size()], 0);
    }
  }
}

TEST_F(IDSSignaturesTest, TheSidesModesComeFromTheirConditions) {
  struct Case {
    const char* why;
    std::vector<NetAddrCondition> side;
    uint8_t mode;
    bool rewritten;  // every condition copied as "any address" without ports
  };
  // Any-address without ports gives mode 1, and any-address with ports gives mode 0. Exact
  // addresses without ports still give 1. Only an address with ports gives mode 3 and keeps its
  // conditions as written; the other cases copy each condition as any-address with ports 0 to 0.
  const std::vector<Case> cases = {
      {"all any address, no ports", {ConditionBuilder::any(), ConditionBuilder::any()}, 1, true},
      {"all any address, with ports", {ConditionBuilder::any().ports(80, 80), ConditionBuilder::any()}, 0, true},
      {"addresses without ports: external wins", {ConditionBuilder::exact("10.0.0.1")}, 1, true},
      {"an address with ports", {ConditionBuilder::exact("10.0.0.1").ports(1, 2), ConditionBuilder::any()}, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    RuleSpec spec;
    spec.sides[0] = c.side;
    const Bytes record = rule_record(spec);
    IDSSignature* made = nullptr;
    ASSERT_EQ(ConvertStreamFiltrationRuleToSignature(record.data(), &made), STATUS_SUCCESS);
    SignaturePtr signature(made);
    const UCHAR* fields = IDSSignature_Record(made);
    EXPECT_EQ(fields[kIDSSignatureSide0ModeOffset], c.mode);
    // In every case here the converted side's unconditional byte is 0, so its mode and conditions
    // decide the side.
    EXPECT_EQ(fields[kIDSSignatureSide0UnconditionalOffset], 0);
    const BlobRef ref = ReadBlobRef(fields + kIDSSignatureSide0ConditionsRef);
    ASSERT_EQ(ref.length, c.side.size() * sizeof(NetAddrCondition));
    for (size_t i = 0; i < c.side.size(); ++i) {
      NetAddrCondition copy;
      // Copies are read at the variable part's offset plus the blob's offset, one condition size
      // apart.
      std::memcpy(&copy, fields + kIDSSignatureVariablePartOffset + ref.offset + i * sizeof(copy), sizeof(copy));
      NetAddrCondition expected = c.side[i];
      if (c.rewritten) {
        expected.kind = NET_ADDR_ANY;
        expected.lowest_port = expected.highest_port = 0;
      }
      EXPECT_EQ(std::memcmp(&copy, &expected, sizeof(copy)), 0) << i;
    }
  }
}

// ---- The table

std::vector<uint8_t> identifiers(const SigSignatureList& list) {
  // Lists the signatures' identifiers in list order, which the checks below compare exactly.
  std::vector<uint8_t> out;
  for (ULONG64 i = 0; i < list.count; ++i) out.push_back(IDSSignature_Record(list.items[i])[0]);
  return out;
}

// The signatures of a tree's descriptors, by identifier (descriptors of equal patterns keep no order).
std::vector<uint8_t> pattern_items(const PatternTree& tree) {
  std::vector<uint8_t> out;
  for (ULONG64 i = 0; i < tree.descs.count; ++i) {
    out.push_back(IDSSignature_Record(static_cast<const IDSSignature*>(tree.descs.items[i].item))[0]);
  }
  // Sorted, because every signature here has the same pattern "abc" and the tree gives equal
  // patterns no fixed order.
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(IDSSignaturesTest, TheTableSortsSignaturesIntoItsEntriesAndLists) {
  ScratchCfg cfg;
  SignatureSpec both_clear;  // lists 0, 1, 2; direction kinds 0 and 2
  both_clear.identifier = 1;
  both_clear.directions = 0x08 | 0x01;
  SignatureSpec bit1 = both_clear;
  bit1.identifier = 2;
  // The flag bits pick the lists: flags 0 put a signature in lists 0, 1 and 2, 0x2 in lists 0 and
  // 1, and 0x4 in lists 0 and 2. Flag 0x1 only marks the signature's entries active.
  bit1.flags = 0x2;
  SignatureSpec bit2 = both_clear;
  bit2.identifier = 3;
  bit2.flags = 0x4;
  SignatureSpec no_search = both_clear;  // only marks its entries
  no_search.identifier = 4;
  no_search.flags = 0x1;
  no_search.parser_kind = 3;
  SignatureSpec other_parser = both_clear;
  other_parser.identifier = 5;
  other_parser.parser_kind = 8;
  SignatureSpec no_contents = both_clear;
  no_contents.identifier = 7;
  // A signature with no contents still counts among the snapshot's signatures, but it appears in
  // none of parser kind 1's lists.
  no_contents.contents.clear();
  std::vector<SignaturePtr> held;
  for (const SignatureSpec* spec : {&both_clear, &bit1, &bit2, &no_search, &other_parser, &no_contents}) {
    held.push_back(make_signature(*spec));
  }
  std::vector<IDSSignature*> pointers;
  for (const SignaturePtr& s : held) pointers.push_back(s.get());
  // A null pointer inside the array is skipped, so the count stays at the six real signatures.
  pointers.insert(pointers.begin() + 1, nullptr);  // skipped
  ASSERT_EQ(cfg.add(pointers), STATUS_SUCCESS);
  EXPECT_EQ(SigIDS_SignatureCount(cfg.get()), 6u);
  ASSERT_EQ(cfg.finish(), STATUS_SUCCESS);

  for (ULONG kind : {0u, 2u}) {
    SCOPED_TRACE(kind);
    const SigSearchTableEntry* raw = cfg.entry(1, kind);
    EXPECT_EQ(raw->flags, kSigEntryActive);
    EXPECT_EQ(identifiers(raw->lists[0]), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(identifiers(raw->lists[1]), (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(identifiers(raw->lists[2]), (std::vector<uint8_t>{1, 3}));
    EXPECT_EQ(pattern_items(raw->tree), (std::vector<uint8_t>{1, 2, 3}));
    // Parser kind 3 is active only through the flag-0x1 signature, with nothing in its lists.
    EXPECT_EQ(cfg.entry(3, kind)->flags, kSigEntryActive);
    EXPECT_EQ(cfg.entry(3, kind)->lists[0].count, 0u);
    EXPECT_EQ(identifiers(cfg.entry(8, kind)->lists[0]), (std::vector<uint8_t>{5}));
    // Parser kind 8's signature is listed but gives no tree descriptor; only parser kind 1 entries
    // got one here.
    EXPECT_EQ(cfg.entry(8, kind)->tree.descs.count, 0u);
    // Base signatures give no port masks.
    EXPECT_EQ(raw->port_masks[0], 0);
    EXPECT_EQ(raw->port_masks[1], 0);
  }
  for (ULONG kind : {1u, 3u}) EXPECT_EQ(cfg.entry(1, kind)->flags, 0) << kind;
  // Parser kind 9 is past the table's nine kinds, so there is no entry.
  EXPECT_EQ(cfg.entry(9, 0), nullptr);

  EXPECT_TRUE(SigIDS_StreamSearch_AreThreActiveSignaturesForParser(cfg.get(), 3));
  EXPECT_FALSE(SigIDS_StreamSearch_AreThreActiveSignaturesForParser(cfg.get(), 2));
  EXPECT_FALSE(SigIDS_StreamSearch_AreThreActiveSignaturesForParser(cfg.get(), 9));
  EXPECT_FALSE(SigIDS_StreamSearch_AreThreActiveSignaturesForParser(cfg.get(), -1));
}

TEST_F(IDSSignaturesTest, BaseSignaturesNeedTheIDSConfigBitRuleSignaturesDoNot) {
  // The IDSConfig bit decides whether the base signature enters the table; the rule signature goes
  // in either way. That gives 2 entries in list 0 when the bit is on and 1 when it is off.
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on);
    ScratchCfg cfg;
    cfg.set_base_signatures(on);
    SignaturePtr base = make_signature({});
    ASSERT_EQ(cfg.add({base.get()}), STATUS_SUCCESS);
    ASSERT_EQ(cfg.read_rule(rule_record({})), STATUS_SUCCESS);
    ASSERT_EQ(cfg.finish(), STATUS_SUCCESS);
    EXPECT_EQ(cfg.entry(1, 0)->lists[0].count, on ? 2u : 1u);
    // Reading a type-6 record sets the snapshot's stream-rule flag whether or not base signatures
    // are on.
    EXPECT_EQ(cfg.get()->flags & AUTHMODCFG_FLAG_STREAM_RULES, AUTHMODCFG_FLAG_STREAM_RULES);
  }
}

TEST_F(IDSSignaturesTest, RulePortsMergeIntoTheEntrysMasks) {
  struct Case {
    const char* why;
    std::vector<std::vector<NetAddrCondition>> sides0;  // one rule per list
    USHORT mask;
  };
  // The helper builds an exact-address condition with a port range, so each side carries ports.
  const auto any = [](USHORT low, USHORT high) -> NetAddrCondition {
    return ConditionBuilder::exact("10.0.0.1").ports(low, high);
  };
  // The mask is the bitwise OR of every port in every range of side 0, over all rules. For
  // example, 1..4 gives 1|2|3|4 = 7, and 0x10 plus 0x100 gives 0x110. A 0..0 range opens every
  // port (0xFFFF), and an inverted range such as 9..3 adds nothing.
  const std::vector<Case> cases = {
      {"one port", {{any(80, 80)}}, 80},
      {"a range ORs every port", {{any(1, 4)}}, 7},
      {"two rules add up", {{any(0x10, 0x10)}, {any(0x100, 0x100)}}, 0x110},
      {"ports 0 to 0 pass every port", {{any(5, 5), any(0, 0)}}, 0xFFFF},
      {"an inverted range adds nothing", {{any(9, 3), any(2, 2)}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ScratchCfg cfg;
    for (const auto& side0 : c.sides0) {
      RuleSpec spec;
      spec.sides[0] = side0;
      spec.sides[1] = {any(443, 443)};
      ASSERT_EQ(cfg.read_rule(rule_record(spec)), STATUS_SUCCESS);
    }
    ASSERT_EQ(cfg.finish(), STATUS_SUCCESS);
    // The default rule enables all four direction kinds, so every kind's entry of parser kind 1
    // gets the same masks.
    for (ULONG kind = 0; kind < 4; ++kind) {
      EXPECT_EQ(cfg.entry(1, kind)->port_masks[0], c.mask) << kind;
      EXPECT_EQ(cfg.entry(1, kind)->port_masks[1], 443) << kind;
    }
  }
}

TEST_F(IDSSignaturesTest, RulesAreKeptWithOrWithoutASignature) {
  ScratchCfg cfg;
  RuleSpec no_direction;
  std::fill(std::begin(no_direction.directions), std::end(no_direction.directions), 0);
  // A rule that converts to nothing is still kept and counted; only the first rule yields a
  // signature.
  ASSERT_EQ(cfg.read_rule(rule_record({})), STATUS_SUCCESS);
  ASSERT_EQ(cfg.read_rule(rule_record(no_direction)), STATUS_SUCCESS);
  EXPECT_EQ(SigIDS_StreamRuleCount(cfg.get()), 2u);
  EXPECT_EQ(cfg.part()->records_seen, 2u);
  EXPECT_EQ(SigIDS_SignatureCount(cfg.get()), 1u);
  // The signature points at the record copy of the first kept rule, not at the caller's buffer,
  // which is freed after read_rule returns.
  EXPECT_EQ(cfg.part()->signatures.items[0]->rule,
            StreamRule_Record(CONTAINING_RECORD(cfg.part()->rules.Flink, StreamRule, link)));
}

TEST_F(IDSSignaturesTest, AFailedBuildKeepsThePreviousTable) {
  ScratchCfg cfg;
  ASSERT_EQ(cfg.read_rule(rule_record({})), STATUS_SUCCESS);
  ASSERT_EQ(cfg.finish(), STATUS_SUCCESS);
  const SigSearchTable* before = cfg.part()->table;
  // Fails the first "tssa" allocation of the second build. The table pointer stays the same and
  // still serves lookups, and the failure status 0xC000009A is logged once.
  km::control::fail_nth_allocation(km::pool_tag("tssa"), 1);
  EXPECT_EQ(cfg.finish(), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(cfg.part()->table, before);
  EXPECT_EQ(cfg.entry(1, 0)->lists[0].count, 1u);
  EXPECT_EQ(count_lines("Config_SigIDSBase_LoadFinished failed: 0xC000009A"), 1u);
}

// ---- The lists per parser kind

TEST_F(IDSSignaturesTest, ListsPerParserKind) {
  ScratchCfg cfg;
  ASSERT_EQ(cfg.read_rule(rule_record({})), STATUS_SUCCESS);
  ASSERT_EQ(cfg.finish(), STATUS_SUCCESS);
  struct Case {
    ULONG parser_kind;
    ULONG list;
    NTSTATUS status;
    ULONG64 count;
  };
  // List index 3 is past the three lists and parser kind 9 is past the table; both give
  // STATUS_INVALID_PARAMETER. Parser kind 2 has an entry but no signatures.
  const Case cases[] = {{1, 0, STATUS_SUCCESS, 1},
                        {1, 2, STATUS_SUCCESS, 1},
                        {2, 0, STATUS_SUCCESS, 0},
                        {9, 0, STATUS_INVALID_PARAMETER, 0},
                        {1, 3, STATUS_INVALID_PARAMETER, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.parser_kind << "/" << c.list);
    // The sentinel values show that every output is written even on failure: the count becomes 0,
    // and the list and object become null when nothing is returned.
    ULONG64 count = 99;
    IDSSignature** signatures = reinterpret_cast<IDSSignature**>(1);
    PVOID object = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(
        SigIDS_GetSignataturesForParser(cfg.get(), c.parser_kind, TRUE, FALSE, c.list, &count, &signatures, &object),
        c.status);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(signatures == nullptr, c.count == 0);
    EXPECT_EQ(object, nullptr);
  }
}

TEST_F(IDSSignaturesTest, ObjectsTakeTheirDirectionKindsSlots) {
  ScratchCfg cfg;
  SignaturePtr a = make_signature({});
  SignaturePtr b = make_signature({});
  // Signatures stand in as objects because any referenced object will do. Slot 1 gets null and
  // slot 3 is left out.
  PVOID objects[] = {a.get(), nullptr, b.get()};
  // A null signature array is refused even with count 0 and objects given, while an array holding
  // one null is accepted.
  ASSERT_EQ(Config_SigIDS_AddEx(cfg.get(), nullptr, 0, objects, 3), STATUS_INVALID_PARAMETER);
  IDSSignature* none[] = {nullptr};
  ASSERT_EQ(Config_SigIDS_AddEx(cfg.get(), none, 1, objects, 3), STATUS_SUCCESS);
  ASSERT_EQ(cfg.finish(), STATUS_SUCCESS);
  for (ULONG kind = 0; kind < 4; ++kind) {
    ULONG64 count = 0;
    IDSSignature** list = nullptr;
    PVOID object = nullptr;
    ASSERT_EQ(
        SigIDS_GetSignataturesForParser(cfg.get(), 1, kind == 1 || kind == 2, kind >= 2, 0, &count, &list, &object),
        STATUS_SUCCESS);
    // Slots 0 to 2 come from the array in order. Slot 1 is null because its array entry was null,
    // and slot 3 was never filled.
    EXPECT_EQ(object, kind < 3 ? objects[kind] : nullptr) << kind;
  }
  // The slot's old reference goes when a new object replaces it.
  PVOID replacement[] = {b.get()};
  ASSERT_EQ(Config_SigIDS_AddEx(cfg.get(), none, 1, replacement, 1), STATUS_SUCCESS);
  EXPECT_EQ(cfg.part()->objects[0], b.get());
}

// ---- The address tests

struct AddressCase {
  const char* why;
  std::function<void(SignatureSpec&, ScratchCfg&)> setup;
  bool keep_order;
  bool a;
  bool b;
  NetAddr first;
  NetAddr second;
  bool use_port_masks;
  bool matched;
};

// Policy address lists use the same stored condition form as the rule and signature conditions.
Bytes policy_conditions(const std::vector<NetAddrCondition>& list) { return conditions(list); }

TEST_F(IDSSignaturesTest, AddressTests) {
  const NetAddr v4_private = net_addr("10.1.2.3", 80);
  const NetAddr v4_public = net_addr("8.8.8.8", 443);
  // Sets side 0 to internal and side 1 to external, and turns on the policy's internal-network
  // test with the given private-range setting and lists.
  const auto internal_test = [](bool private_ranges, std::vector<NetAddrCondition> internal = {},
                                std::vector<NetAddrCondition> excluded = {}) {
    return [=](SignatureSpec& spec, ScratchCfg& cfg) {
      spec.modes[0] = IDS_SIGNATURE_ADDRESS_INTERNAL;
      spec.modes[1] = IDS_SIGNATURE_ADDRESS_EXTERNAL;
      CurrentServerPolicyRecord policy;
      policy.internal_network_test(true).private_ranges_internal(private_ranges);
      if (!internal.empty()) policy.internal_addresses(policy_conditions(internal));
      if (!excluded.empty()) policy.excluded_addresses(policy_conditions(excluded));
      cfg.set_policy(policy);
    };
  };
  // Gives side 0 a condition list and mode and clears its unconditional byte, so the conditions
  // decide the side.
  const auto side0_conditions = [](std::vector<NetAddrCondition> list, uint8_t mode = 3) {
    return [=](SignatureSpec& spec, ScratchCfg&) {
      spec.modes[0] = mode;
      spec.unconditional[0] = 0;
      spec.side_conditions[0] = conditions(list);
    };
  };
  const auto nothing = [](SignatureSpec&, ScratchCfg&) {};
  const auto only_kind = [](uint16_t bits) {
    return [=](SignatureSpec& spec, ScratchCfg&) { spec.directions = bits; };
  };
  // Side 0 internal, side 1 external: (first, second) with keep order and a = b, else (second, first).
  const std::vector<AddressCase> cases = {
      {"unconditional sides", nothing, false, false, false, v4_public, v4_public, false, true},
      {"no bits of the direction kind", only_kind(0x14), false, false, false, v4_public, v4_public, false, false},
      {"kind 1 bits, kind 1", only_kind(0x04), false, true, false, v4_public, v4_public, false, true},
      {"side 0 takes the second address", internal_test(true), false, false, false, v4_public, v4_private, false, true},
      {"keep order with a = b: side 0 takes the first", internal_test(true), true, true, true, v4_private, v4_public,
       false, true},
      {"keep order with a != b: side 0 takes the second", internal_test(true), true, true, false, v4_private, v4_public,
       false, false},
      {"the internal test off: every address is wanted", internal_test(false), false, false, false, v4_public,
       v4_public, false, false},
      {"10.0.0.0/8", internal_test(true), false, false, false, v4_public, net_addr("10.255.255.255"), false, true},
      {"below 10.0.0.0/8", internal_test(true), false, false, false, v4_public, net_addr("9.255.255.255"), false,
       false},
      {"169.254.0.0/16", internal_test(true), false, false, false, v4_public, net_addr("169.254.0.0"), false, true},
      {"past 169.254.0.0/16", internal_test(true), false, false, false, v4_public, net_addr("169.255.0.0"), false,
       false},
      {"172.16.0.0/12 top", internal_test(true), false, false, false, v4_public, net_addr("172.31.255.255"), false,
       true},
      {"past 172.16.0.0/12", internal_test(true), false, false, false, v4_public, net_addr("172.32.0.0"), false, false},
      {"below 172.16.0.0/12", internal_test(true), false, false, false, v4_public, net_addr("172.15.255.255"), false,
       false},
      {"192.168.0.0/16", internal_test(true), false, false, false, v4_public, net_addr("192.168.0.1"), false, true},
      {"past 192.168.0.0/16", internal_test(true), false, false, false, v4_public, net_addr("192.169.0.1"), false,
       false},
      {"fd00::/8", internal_test(true), false, false, false, v4_public, net_addr("fd00::1"), false, true},
      {"fc00::", internal_test(true), false, false, false, v4_public, net_addr("fc00::1"), false, false},
      {"fe80::/10", internal_test(true), false, false, false, v4_public, net_addr("febf::1"), false, true},
      {"fec0::", internal_test(true), false, false, false, v4_public, net_addr("fec0::1"), false, false},
      {"private ranges not internal", internal_test(false, {ConditionBuilder::exact("8.8.4.4")}), false, false, false,
       v4_public, v4_private, false, false},
      {"private ranges off, internal list", internal_test(false, {ConditionBuilder::exact("8.8.4.4")}), false, false,
       false, v4_public, net_addr("8.8.4.4"), false, true},
      {"the excluded list wins", internal_test(true, {}, {ConditionBuilder::exact("10.1.2.3")}), false, false, false,
       v4_public, v4_private, false, false},
      {"the excluded list makes an external side pass", internal_test(true, {}, {ConditionBuilder::exact("10.1.2.3")}),
       false, false, false, v4_private, net_addr("192.168.1.1"), false, true},
      {"mode 3 conditions match", side0_conditions({ConditionBuilder::exact("8.8.8.8")}), false, false, false,
       v4_private, v4_public, false, true},
      {"mode 3 conditions fail", side0_conditions({ConditionBuilder::exact("8.8.8.9")}), false, false, false,
       v4_private, v4_public, false, false},
      {"mode 0 without the unconditional byte reads conditions", side0_conditions({ConditionBuilder::any()}, 0), false,
       false, false, v4_private, v4_public, false, true},
      {"an empty list fails", side0_conditions({}, 4), false, false, false, v4_private, v4_public, false, false},
  };
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.why);
    ScratchCfg cfg;
    SignatureSpec spec;
    // The setup can change both the signature spec and the snapshot's policy before the signature
    // is made.
    c.setup(spec, cfg);
    SignaturePtr signature = make_signature(spec);
    ASSERT_EQ(cfg.add({signature.get()}), STATUS_SUCCESS);
    ASSERT_EQ(cfg.finish(), STATUS_SUCCESS);
    // Starts at 7 so the check proves the result is written as exactly 0 or 1.
    UCHAR matched = 7;
    EXPECT_EQ(SigIDS_MatchSignatureAddr(cfg.get(), signature.get(), 1, c.keep_order, c.a, c.b, &c.first, &c.second,
                                        c.use_port_masks, &matched),
              STATUS_SUCCESS);
    EXPECT_EQ(matched, c.matched ? 1 : 0);
  }
}

TEST_F(IDSSignaturesTest, PortMasksAndInactiveEntries) {
  ScratchCfg cfg;
  RuleSpec spec;
  spec.sides[0] = {ConditionBuilder::any().ports(80, 80)};
  spec.sides[1] = {ConditionBuilder::any().ports(1000, 1000)};
  ASSERT_EQ(cfg.read_rule(rule_record(spec)), STATUS_SUCCESS);
  SignaturePtr base = make_signature({});  // no port masks of its own
  ASSERT_EQ(cfg.add({base.get()}), STATUS_SUCCESS);
  ASSERT_EQ(cfg.finish(), STATUS_SUCCESS);
  // Index 0 is the rule's signature because read_rule ran before the base signature was added.
  IDSSignature* rule_signature = cfg.part()->signatures.items[0];
  struct Case {
    const char* why;
    USHORT side0_port;
    USHORT side1_port;
    LONG parser_kind;
    bool matched;
  };
  // Masks are 80 (0x50) for side 0 and 1000 (0x3E8) for side 1. Port 16 (0x10) and port 8 are
  // subsets of those bits, so they pass. Ports 81 and 1001 set bit 0, which neither mask has, so
  // they fail. Parser kinds 2 and 9 give no match but still STATUS_SUCCESS.
  const Case cases[] = {
      {"both ports pass", 80, 1000, 1, true},      {"a subset of the mask's bits passes", 16, 8, 1, true},
      {"side 0's port fails", 81, 1000, 1, false}, {"side 1's port fails", 80, 1001, 1, false},
      {"an inactive entry", 80, 1000, 2, false},   {"a parser kind past the table", 80, 1000, 9, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Side 0 takes the second address.
    const NetAddr first = net_addr("1.1.1.1", c.side1_port);
    const NetAddr second = net_addr("2.2.2.2", c.side0_port);
    UCHAR matched = 7;
    EXPECT_EQ(SigIDS_MatchSignatureAddr(cfg.get(), rule_signature, c.parser_kind, FALSE, FALSE, FALSE, &first, &second,
                                        TRUE, &matched),
              STATUS_SUCCESS);
    EXPECT_EQ(matched, c.matched ? 1 : 0);
    UCHAR found = 7;
    EXPECT_EQ(
        SigIDS_StreamSearch_AreThereActiveSignaturesForAddr(cfg.get(), c.parser_kind, FALSE, &first, &second, &found),
        STATUS_SUCCESS);
    EXPECT_EQ(found, c.matched ? 1 : 0);
  }
}

TEST_F(IDSSignaturesTest, EntriesOfBaseSignaturesOnlyAreSkippedByTheAddressQuery) {
  ScratchCfg cfg;
  SignaturePtr base = make_signature({});
  ASSERT_EQ(cfg.add({base.get()}), STATUS_SUCCESS);
  ASSERT_EQ(cfg.finish(), STATUS_SUCCESS);
  const NetAddr address = net_addr("1.1.1.1", 0);
  UCHAR matched = 0;
  // The base signature alone matches, with port masks off.
  ASSERT_EQ(
      SigIDS_MatchSignatureAddr(cfg.get(), base.get(), 1, FALSE, FALSE, FALSE, &address, &address, FALSE, &matched),
      STATUS_SUCCESS);
  EXPECT_EQ(matched, 1);
  UCHAR found = 7;
  // The query still reports nothing, because this entry holds only base signatures.
  ASSERT_EQ(SigIDS_StreamSearch_AreThereActiveSignaturesForAddr(cfg.get(), 1, FALSE, &address, &address, &found),
            STATUS_SUCCESS);
  EXPECT_EQ(found, 0);
}

// ---- Through the configuration store

TEST_F(IDSSignaturesTest, AConfigurationLoadsItsStreamFiltrationRules) {
  // The configuration blob is stored under this name, and the "USN" value points at it so
  // Config_Refresh loads it as the active snapshot.
  constexpr char kBlobName[] = "{00000000-0000-0000-0000-000000000361}";
  RuleSpec blocked;
  blocked.action = 2;
  RuleSpec no_direction;
  std::fill(std::begin(no_direction.directions), std::end(no_direction.directions), 0);
  const Bytes blob = ContainerBuilder()
                         .add(ConfigInformationRecord())
                         .add(AUTHMODCFG_STREAM_FILTRATION_RULE, rule_record(blocked))
                         .add(AUTHMODCFG_STREAM_FILTRATION_RULE, rule_record(no_direction))
                         .build();
  ASSERT_EQ(platform::registry().put_binary(kCorbelParametersKeyUtf8, kBlobName, blob), platform::RegStatus::Ok);
  ASSERT_EQ(platform::registry().put_sz(kCorbelParametersKeyUtf8, "USN", kBlobName), platform::RegStatus::Ok);
  ASSERT_EQ(Config_Refresh(), STATUS_SUCCESS);
  AuthModCfg* cfg = nullptr;
  ASSERT_EQ(Config_Get_Active_Cfg(&cfg), STATUS_SUCCESS);
  EXPECT_EQ(cfg->flags & AUTHMODCFG_FLAG_STREAM_RULES, AUTHMODCFG_FLAG_STREAM_RULES);
  EXPECT_EQ(SigIDS_StreamRuleCount(cfg), 2u);
  EXPECT_EQ(SigIDS_SignatureCount(cfg), 1u);
  EXPECT_TRUE(SigIDS_StreamSearch_AreThreActiveSignaturesForParser(cfg, 1));
  // Drops the reference that Config_Get_Active_Cfg handed out.
  Config_Release_Cfg(&cfg);
}

// ---- The stream search

// What the routines of one context saw: "first <id> <start>-<end>" and "match <id> <start>-<end>".
struct SearchLog {
  std::vector<std::string> events;
  bool refuse_first_parts = false;

  // Returning FALSE refuses the first part; ARefusedFirstPartIsDropped shows that no match follows
  // it then.
  static BOOLEAN first_part(PVOID context, IDSSignature* signature, ULONG64 start, ULONG64 end) {
    auto* log = static_cast<SearchLog*>(context);
    log->events.push_back(event("first", signature, start, end));
    return log->refuse_first_parts ? FALSE : TRUE;
  }
  static VOID match(PVOID context, IDSSignature* signature, ULONG64 start, ULONG64 end) {
    static_cast<SearchLog*>(context)->events.push_back(event("match", signature, start, end));
  }
  static std::string event(const char* what, const IDSSignature* signature, ULONG64 start, ULONG64 end) {
    return std::string(what) + " " + std::to_string(IDSSignature_Record(signature)[0]) + " " + std::to_string(start) +
           "-" + std::to_string(end);
  }
};

// A raw-stream context over a snapshot with the given signatures, fed chunk by chunk.
class StreamSearch {
 public:
  // Adds every signature, builds the table and makes a context whose first argument is the parser
  // kind; the search test with 9 treats that value as an unknown kind.
  explicit StreamSearch(const std::vector<SignatureSpec>& specs) {
    std::vector<IDSSignature*> pointers;
    for (const SignatureSpec& spec : specs) {
      held_.push_back(make_signature(spec));
      pointers.push_back(held_.back().get());
    }
    EXPECT_EQ(cfg_.add(pointers), STATUS_SUCCESS);
    EXPECT_EQ(cfg_.finish(), STATUS_SUCCESS);
    EXPECT_EQ(SigIDS_CreateStreamSearchCtx(1, 0, &ctx_), STATUS_SUCCESS);
  }
  ~StreamSearch() { SigIDS_ReleaseStreamSearchCtx(&ctx_); }
  StreamSearch(const StreamSearch&) = delete;
  StreamSearch& operator=(const StreamSearch&) = delete;

  // Direction 0 or 1 picks the stream direction; direction 2 is refused with
  // STATUS_INVALID_PARAMETER.
  NTSTATUS feed(const std::string& chunk, UCHAR direction = 0) {
    return SigIDS_SearchSignature(cfg_.get(), ctx_, direction, reinterpret_cast<const UCHAR*>(chunk.data()),
                                  chunk.size(), &log, SearchLog::match, SearchLog::first_part);
  }
  // Keeps only the match events and drops the first-part reports.
  std::vector<std::string> matches() const {
    std::vector<std::string> out;
    for (const std::string& event : log.events) {
      if (event.starts_with("match")) out.push_back(event);
    }
    return out;
  }
  SigStreamSearchCtx* ctx() { return ctx_; }
  // Releases the context as its owner does; the release leaves the owner's pointer as it was.
  SigStreamSearchCtx* release_ctx() {
    SigStreamSearchCtx* ctx = ctx_;
    SigIDS_ReleaseStreamSearchCtx(&ctx);
    ctx_ = nullptr;
    return ctx;
  }
  AuthModCfg* cfg() { return cfg_.get(); }
  IDSSignature* signature(size_t index) { return held_[index].get(); }

  SearchLog log;

 private:
  ScratchCfg cfg_;
  std::vector<SignaturePtr> held_;
  SigStreamSearchCtx* ctx_ = nullptr;
};

// Builds a signature whose contents are the given patterns in order, replacing the default "abc".
SignatureSpec contents_of(uint8_t identifier, std::vector<std::string> patterns) {
  SignatureSpec spec;
  spec.identifier = identifier;
  spec.contents.clear();
  for (const std::string& pattern : patterns) spec.contents.push_back(content(pattern));
  return spec;
}

TEST_F(IDSSignaturesTest, SignaturesMatchTheirContentsInOrder) {
  struct Case {
    const char* why;
    std::vector<std::string> chunks;
    std::vector<std::string> matches;
  };
  // Offsets count from the stream's start across chunks: in "..aa..bb..cc..", aa starts at 2 and
  // cc ends at 12. The chunks "aa", "..bb", "..c", "c" span 0 to 10, and a second "aa" while one
  // match is pending starts no new one.
  const std::vector<Case> cases = {
      {"a, b, c in order: from a to the end of c", {"..aa..bb..cc.."}, {"match 1 2-12"}},
      {"b, a, c: no match", {"bb..aa..cc"}, {}},
      {"a second a before b makes no second pending match", {"aa.aa.bb.cc"}, {"match 1 0-11"}},
      {"the contents in separate chunks", {"aa", "..bb", "..c", "c"}, {"match 1 0-10"}},
      {"two occurrences in turn", {"aabbcc", "aa.bb.cc"}, {"match 1 0-6", "match 1 6-14"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    StreamSearch search({contents_of(1, {"aa", "bb", "cc"})});
    for (const std::string& chunk : c.chunks) ASSERT_EQ(search.feed(chunk), STATUS_SUCCESS);
    EXPECT_EQ(search.matches(), c.matches);
  }
}

TEST_F(IDSSignaturesTest, ASingleContentCallsTheFirstPartThenTheMatch) {
  StreamSearch search({contents_of(4, {"xyz"})});
  ASSERT_EQ(search.feed("..xyz"), STATUS_SUCCESS);
  // One content reports its first part and then the match over the same span 2 to 5, and logs the
  // first part with the identifier shown as a GUID and the content index.
  EXPECT_EQ(search.log.events, (std::vector<std::string>{"first 4 2-5", "match 4 2-5"}));
  EXPECT_EQ(count_lines("Matched first part of signature {00000004-0000-0000-0000-000000000000} at 2, content #0"), 1u);
}

TEST_F(IDSSignaturesTest, AContentAcrossChunksIsFoundOnce) {
  StreamSearch search({contents_of(5, {"abcdef"})});
  ASSERT_EQ(search.feed("xxab"), STATUS_SUCCESS);
  ASSERT_EQ(search.feed("cd"), STATUS_SUCCESS);
  ASSERT_EQ(search.feed("efabcdef"), STATUS_SUCCESS);
  // "xxab", "cd", "ef" put abcdef at 2 to 8 across three chunks. The second copy in the same chunk
  // spans 8 to 14.
  EXPECT_EQ(search.matches(), (std::vector<std::string>{"match 5 2-8", "match 5 8-14"}));
}

TEST_F(IDSSignaturesTest, ARefusedFirstPartIsDropped) {
  StreamSearch search({contents_of(6, {"ab", "cd"})});
  search.log.refuse_first_parts = true;
  ASSERT_EQ(search.feed("ab"), STATUS_SUCCESS);
  search.log.refuse_first_parts = false;
  ASSERT_EQ(search.feed("cd"), STATUS_SUCCESS);
  // After the refusal nothing is pending, so "cd" completes nothing.
  EXPECT_EQ(search.log.events, (std::vector<std::string>{"first 6 0-2"}));
}

TEST_F(IDSSignaturesTest, DirectionsKeepTheirOwnPendingMatches) {
  StreamSearch search({contents_of(7, {"ab", "cd"})});
  ASSERT_EQ(search.feed("ab", 0), STATUS_SUCCESS);
  // Direction 1 has its own pending state, so its "cd" does not complete direction 0's "ab".
  ASSERT_EQ(search.feed("cd", 1), STATUS_SUCCESS);
  EXPECT_TRUE(search.matches().empty());
  ASSERT_EQ(search.feed("cd", 0), STATUS_SUCCESS);
  // Offsets count within direction 0's own stream: "ab" then "cd" gives 0 to 4.
  EXPECT_EQ(search.matches(), (std::vector<std::string>{"match 7 0-4"}));
}

TEST_F(IDSSignaturesTest, ReleasingAContextReleasesItsPendingMatches) {
  auto search = std::make_unique<StreamSearch>(std::vector<SignatureSpec>{
      contents_of(1, {"a1", "zz"}), contents_of(2, {"a2", "zz"}), contents_of(3, {"a3", "zz"})});
  ASSERT_EQ(search->feed("a1a2a3"), STATUS_SUCCESS);
  // Each pending match holds a reference to its signature.
  std::vector<LONG> references;
  // Records each reference count while its pending match is held.
  for (size_t i = 0; i < 3; ++i) references.push_back(obj_header(search->signature(i))->count);
  SigStreamSearchCtx* const ctx = search->ctx();
  EXPECT_EQ(search->release_ctx(), ctx);
  // Releasing the context drops exactly one reference per pending match.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(obj_header(search->signature(i))->count, references[i] - 1) << i;
  // Nothing is left for the fixture's leak check once the snapshot goes.
}

TEST_F(IDSSignaturesTest, SearchArgumentsAndUnknownParserKinds) {
  StreamSearch search({contents_of(1, {"ab"})});
  const UCHAR data[] = {'a', 'b'};
  // A null snapshot or null context gives STATUS_UNSUCCESSFUL before the direction is checked.
  EXPECT_EQ(SigIDS_SearchSignature(nullptr, search.ctx(), 0, data, 2, nullptr, nullptr, nullptr), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(SigIDS_SearchSignature(search.cfg(), nullptr, 0, data, 2, nullptr, nullptr, nullptr), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(SigIDS_SearchSignature(search.cfg(), search.ctx(), 2, data, 2, nullptr, nullptr, nullptr),
            STATUS_INVALID_PARAMETER);
  SigStreamSearchCtx* other = nullptr;
  // A context for parser kind 9 searches successfully but reports nothing.
  ASSERT_EQ(SigIDS_CreateStreamSearchCtx(9, 1, &other), STATUS_SUCCESS);
  SearchLog log;
  EXPECT_EQ(SigIDS_SearchSignature(search.cfg(), other, 0, data, 2, &log, SearchLog::match, SearchLog::first_part),
            STATUS_SUCCESS);
  EXPECT_TRUE(log.events.empty());
  SigIDS_ReleaseStreamSearchCtx(&other);
  // Release takes both a null pointer to a pointer and a pointer that holds null.
  SigIDS_ReleaseStreamSearchCtx(nullptr);
  SigStreamSearchCtx* none = nullptr;
  SigIDS_ReleaseStreamSearchCtx(&none);
  // Creating a context with no output pointer is refused.
  EXPECT_EQ(SigIDS_CreateStreamSearchCtx(1, 0, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(IDSSignaturesTest, TheContextsAddressTestUsesItsDirectionKind) {
  StreamSearch search({contents_of(1, {"ab"})});
  const NetAddr address = net_addr("1.1.1.1", 0);
  UCHAR matched = 7;
  // Base signatures give the entries no port masks: only port 0 passes.
  EXPECT_EQ(SigIDS_StreamSearch_MatchSignatureAddr(search.cfg(), search.signature(0), search.ctx(), 1, &address,
                                                   &address, &matched),
            STATUS_SUCCESS);
  // Both sides take port 0, the only port that passes a zero mask, so the signature matches.
  EXPECT_EQ(matched, 1);
}

// ---- The writers' samples and faults

TEST_F(IDSSignaturesTest, TheSignatureCheckRefusesEveryFaultOfTheWriter) {
  using sd87::writer::IDSSigContentRecord;
  using sd87_testing::SignatureFault;
  const auto record = [] {
    return sd87::writer::IDSSignatureRecord().parser_kind(1).direction_bits(0xFF).contents(
        {IDSSigContentRecord().pattern("abc"), IDSSigContentRecord().pattern("de")});
  };
  // With the None fault the writer's record comes out sound, which shows the check accepts what
  // the writer builds. Each fault below then breaks exactly one rule.
  const Bytes sound = sd87_testing::broken(record(), SignatureFault::None);
  EXPECT_TRUE(IDSSignature_CheckRecord(sound.data(), sound.size()));
  for (const SignatureFault fault :
       {SignatureFault::ContentBelowFixedPart, SignatureFault::PatternBeyondContent, SignatureFault::PatternOffsetWraps,
        SignatureFault::PatternLengthWraps, SignatureFault::UnknownParserKind}) {
    const Bytes broken = sd87_testing::broken(record(), fault);
    EXPECT_FALSE(IDSSignature_CheckRecord(broken.data(), broken.size())) << static_cast<int>(fault);
  }
}

TEST_F(IDSSignaturesTest, TheSamplesAreTaken) {
  // Every sample signature record must pass the same check the loader applies.
  for (const auto& [name, sample] : sd87_testing::sample_ids_signatures()) {
    EXPECT_TRUE(IDSSignature_CheckRecord(sample.data(), sample.size())) << name;
  }
  ScratchCfg cfg;
  for (const auto& [name, sample] : sd87_testing::sample_stream_rules()) {
    EXPECT_EQ(cfg.read_rule(sample), STATUS_SUCCESS) << name;
  }
  // Every sample rule is kept, whether or not it converts, and the table must build from them.
  EXPECT_EQ(SigIDS_StreamRuleCount(cfg.get()), sd87_testing::sample_stream_rules().size());
  EXPECT_EQ(cfg.finish(), STATUS_SUCCESS);
}

// With NP_UPDATE_IDS_SIGNATURE_SEEDS=1 in the environment the test writes the seeds instead.
TEST(IDSSignatureSeeds, TheFuzzSeedsAreTheSampleRecords) {
  // The fuzz seed directories must hold exactly the sample records as .record files.
  testing_support::expect_seeds_are_samples(STREAM_RULE_SEED_DIR, ".record", "NP_UPDATE_IDS_SIGNATURE_SEEDS",
                                            sd87_testing::sample_stream_rules());
  testing_support::expect_seeds_are_samples(IDS_SIGNATURE_SEED_DIR, ".record", "NP_UPDATE_IDS_SIGNATURE_SEEDS",
                                            sd87_testing::sample_ids_signatures());
}

}  // namespace
