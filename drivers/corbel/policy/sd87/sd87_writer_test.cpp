/*
 * Tests the SD87 writer from the bytes up: the record layout of fixed part, V, variable part and
 * padding, then blob, array and nested references, the convenience records' defaults and setters,
 * and the container header and checksum. Parameterized tables drive the fault injectors from
 * testing/sd87/faults.h, and each case checks only the field its fault names against an unbroken
 * build of the same input. The last tests require every sample blob to be sealed and to match the
 * stored fuzz seeds.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "common/bytes.h"
#include "sd87/format.h"
#include "sd87/server_policy_defaults.h"
#include "sd87/writer.h"
#include "testing/sd87/faults.h"
#include "testing/support/fuzz_seeds.h"

namespace {

using namespace sd87::writer;
using sd87_testing::broken;
using sd87_testing::ContainerFault;
using sd87_testing::RecordFault;
using sd87_testing::with_broken_nested;

// ---- Records

TEST(Sd87WriterRecord, AnEmptyRecordIsItsFixedPartAZeroLengthAndPaddingToTheMinimum) {
  const Bytes payload = RecordBuilder(kLayoutCurrentServerPolicy).build();
  ASSERT_EQ(payload.size(), 205u);  // 200 fixed, 4 for V, 1 of padding
  // The plain builder is not seeded from the default block, so the whole payload is zeros, V
  // included.
  EXPECT_EQ(read_le32(payload.data() + 200), 0u);
  EXPECT_EQ(payload, Bytes(205, 0));
}

TEST(Sd87WriterRecord, FieldsAreLittleEndianAtTheirOffsets) {
  RecordBuilder record(kLayoutConfigInformation);
  // Each value is read back in little-endian order, and u64 reads the 64-bit field as it was
  // stored.
  record.set_u8(1, 0xAB).set_u16(2, 0x1234).set_u32(4, 0x89ABCDEF).set_u64(16, 0x0102030405060708ull);
  const Bytes payload = record.build();
  EXPECT_EQ(payload[1], 0xAB);
  EXPECT_EQ((Bytes{payload[2], payload[3]}), (Bytes{0x34, 0x12}));
  EXPECT_EQ((Bytes(payload.begin() + 4, payload.begin() + 8)), (Bytes{0xEF, 0xCD, 0xAB, 0x89}));
  EXPECT_EQ((Bytes(payload.begin() + 16, payload.begin() + 24)), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(record.u64(16), 0x0102030405060708ull);
}

TEST(Sd87WriterRecord, ABlobIsAppendedAndReferencedLengthFirst) {
  RecordBuilder record(kLayoutConfigInformation);
  record.blob(0, Bytes{1, 2, 3}).blob(8, Bytes{4, 5});
  const Bytes payload = record.build();
  ASSERT_EQ(payload.size(), 49u);  // 40 + 4 + 5
  // ConfigInformation has a 40-byte fixed part, so V sits at 40 and the variable part starts at
  // 44.
  EXPECT_EQ(read_le32(payload.data() + 40), 5u);
  EXPECT_EQ(read_le32(payload.data() + 0), 3u);  // length
  EXPECT_EQ(read_le32(payload.data() + 4), 0u);  // offset
  EXPECT_EQ(read_le32(payload.data() + 8), 2u);
  EXPECT_EQ(read_le32(payload.data() + 12), 3u);
  EXPECT_EQ((Bytes(payload.begin() + 44, payload.end())), (Bytes{1, 2, 3, 4, 5}));
}

TEST(Sd87WriterRecord, AnArrayIsItsTableOffsetFirstThenItsItems) {
  RecordBuilder record(kLayoutConfigInformation);
  // This one-byte append makes the table start at 1, which shows that array offsets are relative
  // to the variable part.
  record.append(Bytes{0xFF});
  record.array(28, {Bytes{0xA1, 0xA2}, Bytes{}, Bytes{0xB1}});
  const Bytes payload = record.build();
  const BlobArrayRef array = ReadBlobArrayRef(payload.data() + 28);
  EXPECT_EQ(array.offset, 1u);
  EXPECT_EQ(array.count, 3u);
  EXPECT_EQ(array.length, 24u + 3u);  // the table and the items
  const UCHAR* table = payload.data() + 44 + 1;
  // The empty item shares offset 27 with the item after it, since it adds no bytes.
  const BlobArrayElement expected[] = {{25, 2}, {27, 0}, {27, 1}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(read_le32(table + 8 * i), expected[i].offset) << i;
    EXPECT_EQ(read_le32(table + 8 * i + 4), expected[i].length) << i;
  }
  EXPECT_EQ(payload[44 + 25], 0xA1);
  EXPECT_EQ(payload[44 + 27], 0xB1);
}

TEST(Sd87WriterRecord, ANestedRecordIsItsBuiltBytes) {
  RecordBuilder inner(kLayoutRuleActions);
  inner.blob(24, Bytes{9});
  RecordBuilder outer(kLayoutAccessRule);
  outer.nested(304, inner);
  const Bytes payload = outer.build();
  const BlobRef ref = ReadBlobRef(payload.data() + 304);
  // Offsets in the reference count from 316, where the outer variable part starts after the fixed
  // part ending at 312 and the 4-byte V.
  EXPECT_EQ(Bytes(payload.begin() + 316 + ref.offset, payload.begin() + 316 + ref.offset + ref.length), inner.build());
}

TEST(Sd87WriterRecord, MisuseThrows) {
  RecordBuilder record(kLayoutConfigInformation);
  EXPECT_THROW(record.set_u32(38, 1), std::out_of_range);  // beyond the 40-byte fixed part
}

// ---- Record faults (testing/sd87/faults.h): each breaks what it says and nothing else

struct RecordFaultCase {
  const char* why;
  RecordFault fault;
  // Checks the broken payload of a ConfigInformation record with 16 bytes of variable part, a
  // 4-byte item at 0 and a one-element array at 28.
  void (*check)(const Bytes& payload);
};

// gtest prints a case by its description instead of dumping the struct's bytes.
void PrintTo(const RecordFaultCase& c, std::ostream* os) { *os << c.why; }

// The 4-byte item lands at 0, the one-element table at 4 and that element's item at 12; the
// 60-byte payload is above the 48-byte minimum.
RecordBuilder fault_subject() {
  RecordBuilder record(kLayoutConfigInformation);
  record.blob(0, Bytes{1, 2, 3, 4});
  record.array(28, {Bytes{5, 6, 7, 8}});
  return record;  // V = 4 + 8 + 4 = 16
}

// Each check recomputes the bad value from the payload itself. For the wrapping cases the sums are
// 32-bit: 0x20000000 elements of 8 bytes make 2^32, which wraps to 0.
const RecordFaultCase kRecordFaults[] = {
    {"one byte under the minimum", RecordFault::BelowMinimumSize, [](const Bytes& p) { EXPECT_EQ(p.size(), 47u); }},
    {"V one beyond the record", RecordFault::VariableLengthBeyondRecord,
     [](const Bytes& p) { EXPECT_EQ(read_le32(p.data() + 40), p.size() - 44 + 1); }},
    {"V at 2^30", RecordFault::VariableLengthAtLimit,
     [](const Bytes& p) { EXPECT_EQ(read_le32(p.data() + 40), 0x40000000u); }},
    {"item one byte beyond", RecordFault::ReferenceBeyondEnd,
     [](const Bytes& p) {
       const BlobRef ref = ReadBlobRef(p.data());
       // 17 is V + 1, so the item ends one byte past the 16-byte variable part.
       EXPECT_EQ(ref.offset + ref.length, 17u);
     }},
    {"empty item one byte beyond", RecordFault::ReferenceOffsetBeyondEnd,
     [](const Bytes& p) {
       const BlobRef ref = ReadBlobRef(p.data());
       EXPECT_EQ(ref.offset, 17u);
       EXPECT_EQ(ref.length, 0u);
     }},
    {"offset wraps", RecordFault::ReferenceOffsetWraps,
     [](const Bytes& p) { EXPECT_EQ(ReadBlobRef(p.data()).offset + ReadBlobRef(p.data()).length, 4u); }},
    {"length wraps", RecordFault::ReferenceLengthWraps,
     [](const Bytes& p) { EXPECT_EQ(ReadBlobRef(p.data()).length, 0xFFFFFFFCu); }},
    {"one element more than fits", RecordFault::ArrayCountCannotFit,
     [](const Bytes& p) {
       const BlobArrayRef array = ReadBlobArrayRef(p.data() + 28);
       // The 8ull keeps the table size in 64 bits: the table of count elements ends past the
       // variable part, while count − 1 elements still fit.
       EXPECT_GT(array.offset + 8ull * array.count, 16u);
       EXPECT_LE(array.offset + 8ull * (array.count - 1), 16u);
     }},
    {"count wraps", RecordFault::ArrayCountWraps,
     [](const Bytes& p) { EXPECT_EQ(ReadBlobArrayRef(p.data() + 28).count, 0x20000000u); }},
    {"element one byte beyond", RecordFault::ArrayElementBeyondEnd,
     [](const Bytes& p) {
       // The element is found through the array reference's table offset, counted from the
       // variable part at 44.
       const BlobArrayElement element = ReadBlobArrayElement(p.data() + 44 + ReadBlobArrayRef(p.data() + 28).offset);
       EXPECT_EQ(element.offset + element.length, 17u);
     }},
    {"element offset at 2^30", RecordFault::ArrayElementOffsetAtLimit,
     [](const Bytes& p) {
       EXPECT_EQ(ReadBlobArrayElement(p.data() + 44 + ReadBlobArrayRef(p.data() + 28).offset).offset, 0x40000000u);
     }},
};

class Sd87WriterRecordFault : public ::testing::TestWithParam<RecordFaultCase> {};

TEST_P(Sd87WriterRecordFault, BreaksWhatItNames) {
  // The unbroken build is the baseline: V must be 16, and every fault has to change at least one
  // byte of it.
  const Bytes sound = fault_subject().build();
  ASSERT_EQ(read_le32(sound.data() + 40), 16u);
  const Bytes broken = sd87_testing::broken(fault_subject(), GetParam().fault);
  EXPECT_NE(broken, sound);
  GetParam().check(broken);
}

// Cases are named by index, since the descriptions contain spaces that gtest test names cannot
// hold.
INSTANTIATE_TEST_SUITE_P(Sd87Writer, Sd87WriterRecordFault, ::testing::ValuesIn(kRecordFaults),
                         [](const auto& param_info) { return "case" + std::to_string(param_info.index); });

TEST(Sd87WriterRecord, ANestedRecordIsBrokenBeforeItIsNested) {
  RecordBuilder inner(kLayoutRuleActions);
  inner.blob(24, Bytes{9});
  const RecordBuilder outer =
      with_broken_nested(RecordBuilder(kLayoutAccessRule), 304, inner, RecordFault::BelowMinimumSize);
  // The inner record is cut to one byte under its minimum before it is nested, so the outer
  // reference records the shortened length.
  EXPECT_EQ(ReadBlobRef(outer.build().data() + 304).length, 55u);
}

// A fault that needs a reference the record does not hold throws std::logic_error instead of
// returning unbroken bytes.
TEST(Sd87WriterRecord, FaultsTheRecordCannotTakeThrow) {
  EXPECT_THROW(broken(RecordBuilder(kLayoutConfigInformation), RecordFault::ArrayElementBeyondEnd),
               std::logic_error);  // no element
  EXPECT_THROW(broken(RecordBuilder(kLayoutAuthRule), RecordFault::ArrayCountCannotFit), std::logic_error);  // no array
}

TEST(Sd87WriterRecord, AFaultGoesToTheNamedReference) {
  // The third argument picks the reference at offset 8. Its 1-byte item brings V to 17, so the
  // broken offset is 18.
  const Bytes payload = broken(fault_subject().blob(8, Bytes{9}), RecordFault::ReferenceOffsetBeyondEnd, 8);
  EXPECT_EQ(ReadBlobRef(payload.data()).length, 4u);  // the first reference is untouched
  EXPECT_EQ(ReadBlobRef(payload.data() + 8).offset, read_le32(payload.data() + 40) + 1);
}

// ---- The convenience records

// The defaults themselves are tested once, where Corbel hands them out.
TEST(Sd87WriterRecord, TheServerPolicyRecordsStartFromTheSystemsDefaults) {
  const CurrentServerPolicyRecord policy;
  // The IDSConfig reference at 184 in the default block has length 0.
  EXPECT_EQ(ReadBlobRef(policy.fixed_part().data() + 184).length, 0u) << "no IDSConfig: the default one";
  EXPECT_EQ(policy.build(), Bytes(kDefaultServerPolicy.begin(), kDefaultServerPolicy.end()));
  EXPECT_EQ(IDSConfigRecord().build(), Bytes(kDefaultIDSConfig.begin(), kDefaultIDSConfig.end()));
}

TEST(Sd87WriterRecord, NamedSettersWriteTheirFieldsAndBitSettersKeepTheOtherBits) {
  IDSConfigRecord ids;
  ids.packet_signatures_on(false).telemetry_bases_on(true).intrusion_detection_on(true).url_list_actions(7);
  // Each getter reads back the fixed-part byte or word at the offset its setter writes.
  EXPECT_EQ(ids.u8(202), 0u);
  EXPECT_EQ(ids.u8(207), 7u);
  EXPECT_EQ(ids.u8(1), 1u);
  EXPECT_EQ(ids.u32(156), 7u);

  CurrentServerPolicyRecord policy;
  policy.UDPVirtualConnectionLifeTime(1)
      .learning_mode_on(true)
      .learning_mode_end_time(20240101120000ull)
      .IDSConfig(ids);
  EXPECT_EQ(policy.u32(5), 1u);
  // The result holds the bit learning_mode_on sets together with a bit already set in the default
  // block, which the bit setter keeps.
  EXPECT_EQ(policy.u8(126), 8u | 2u);
  EXPECT_EQ(policy.u64(135), 20240101120000ull);
  const BlobRef ref = ReadBlobRef(policy.fixed_part().data() + 184);
  // The IDSConfig record is nested as the last item of the variable part, so the bytes from its
  // offset to the end are exactly its 225-byte build.
  EXPECT_EQ(ref.length, 225u);
  EXPECT_EQ(Bytes(policy.variable_part().begin() + ref.offset, policy.variable_part().end()), ids.build());

  EXPECT_EQ(ConfigInformationRecord().active_features(0x11223344).u32(24), 0x11223344u);
}

// ---- Containers

TEST(Sd87WriterContainer, HeaderRecordsAndChecksum) {
  const Bytes blob = ContainerBuilder().add(7, Bytes{0xAA, 0xBB}).add(ConfigInformationRecord()).build();
  // The 16-byte header is followed by a 5-byte head plus 2 payload bytes, then a 5-byte head plus
  // the 48-byte minimum ConfigInformation payload.
  ASSERT_EQ(blob.size(), 16u + 7u + 53u);
  EXPECT_EQ((Bytes(blob.begin(), blob.begin() + 4)), (Bytes{'S', 'D', '8', '7'}));
  // The header holds the size at 4, the record count at 8 and the checksum at 12; the first
  // record's head starts at 16, with its type byte at 20.
  EXPECT_EQ(read_le32(blob.data() + 4), blob.size());
  EXPECT_EQ(read_le32(blob.data() + 8), 2u);
  EXPECT_EQ(read_le32(blob.data() + 12), SD87_Checksum(blob.data(), blob.size()));
  EXPECT_EQ(read_le32(blob.data() + 16), 7u);
  EXPECT_EQ(blob[20], 7);
  EXPECT_EQ(blob[21], 0xAA);
  // The second head starts at 23, and its size of 53 includes its own 5-byte head.
  EXPECT_EQ(read_le32(blob.data() + 23), 53u);
  EXPECT_EQ(blob[27], AUTHMODCFG_CONFIG_INFORMATION);
}

struct ContainerFaultCase {
  const char* why;
  ContainerFault fault;
  void (*check)(const Bytes& sound, const Bytes& broken);
};

void PrintTo(const ContainerFaultCase& c, std::ostream* os) { *os << c.why; }

// This recomputes the checksum over the whole blob and compares it with the header field at 12.
bool sealed(const Bytes& blob) { return read_le32(blob.data() + 12) == SD87_Checksum(blob.data(), blob.size()); }

// Except for the cut blob and the bad checksum itself, every broken container is resealed, so its
// checksum still holds and only the named field is wrong.
const ContainerFaultCase kContainerFaults[] = {
    {"cut to 15 bytes", ContainerFault::TooShort, [](const Bytes&, const Bytes& b) { EXPECT_EQ(b.size(), 15u); }},
    {"magic SD88", ContainerFault::BadMagic,
     [](const Bytes&, const Bytes& b) {
       EXPECT_EQ(b[3], '8');
       EXPECT_TRUE(sealed(b));
     }},
    {"size one more", ContainerFault::SizeFieldOneMore,
     [](const Bytes&, const Bytes& b) {
       EXPECT_EQ(read_le32(b.data() + 4), b.size() + 1);
       EXPECT_TRUE(sealed(b));
     }},
    {"size one less", ContainerFault::SizeFieldOneLess,
     [](const Bytes&, const Bytes& b) {
       EXPECT_EQ(read_le32(b.data() + 4), b.size() - 1);
       EXPECT_TRUE(sealed(b));
     }},
    {"bad checksum", ContainerFault::BadChecksum,
     [](const Bytes& s, const Bytes& b) {
       EXPECT_FALSE(sealed(b));
       // The bad checksum differs from the sound one only in its lowest bit.
       EXPECT_EQ(read_le32(b.data() + 12), read_le32(s.data() + 12) ^ 1);
     }},
    {"count one more", ContainerFault::CountOneMore,
     [](const Bytes&, const Bytes& b) {
       EXPECT_EQ(read_le32(b.data() + 8), 3u);
       EXPECT_TRUE(sealed(b));
     }},
    {"count one less", ContainerFault::CountOneLess,
     [](const Bytes&, const Bytes& b) {
       EXPECT_EQ(read_le32(b.data() + 8), 1u);
       EXPECT_TRUE(sealed(b));
     }},
    {"first record of size 4", ContainerFault::RecordSizeBelowHead,
     [](const Bytes&, const Bytes& b) {
       EXPECT_EQ(read_le32(b.data() + 16), 4u);
       EXPECT_TRUE(sealed(b));
     }},
    {"last record one beyond", ContainerFault::RecordSizeBeyondEnd,
     [](const Bytes& s, const Bytes& b) {
       EXPECT_EQ(read_le32(b.data() + 23), read_le32(s.data() + 23) + 1);
       // The last record starts at 23 in the test container, so its size now reaches one byte past
       // the end of the blob.
       EXPECT_EQ(23 + read_le32(b.data() + 23), b.size() + 1);
       EXPECT_TRUE(sealed(b));
     }},
    {"a trailing byte", ContainerFault::TrailingByte,
     [](const Bytes& s, const Bytes& b) {
       EXPECT_EQ(b.size(), s.size() + 1);
       EXPECT_EQ(read_le32(b.data() + 4), b.size());
       EXPECT_TRUE(sealed(b));
     }},
};

class Sd87WriterContainerFault : public ::testing::TestWithParam<ContainerFaultCase> {};

TEST_P(Sd87WriterContainerFault, BreaksWhatItNamesAndKeepsTheRestSound) {
  // The 2-byte first record ends at 23, so the 48-byte record is the last one and its head sits at
  // 23.
  const ContainerBuilder container = ContainerBuilder().add(1, Bytes{0xAA, 0xBB}).add(2, Bytes(48, 0x11));
  const Bytes sound = container.build();
  const Bytes broken = sd87_testing::broken(container, GetParam().fault);
  EXPECT_NE(broken, sound);
  GetParam().check(sound, broken);
}

INSTANTIATE_TEST_SUITE_P(Sd87Writer, Sd87WriterContainerFault, ::testing::ValuesIn(kContainerFaults),
                         [](const auto& param_info) { return "case" + std::to_string(param_info.index); });

TEST(Sd87WriterContainer, FaultsOnRecordsNeedRecords) {
  // An empty container has no record to drop from the count or to resize, so these faults throw.
  EXPECT_THROW(broken(ContainerBuilder(), ContainerFault::CountOneLess), std::logic_error);
  EXPECT_THROW(broken(ContainerBuilder(), ContainerFault::RecordSizeBelowHead), std::logic_error);
  EXPECT_THROW(broken(ContainerBuilder(), ContainerFault::RecordSizeBeyondEnd), std::logic_error);
}

TEST(Sd87WriterContainer, SamplesAreNamedAndSealed) {
  const auto samples = sample_blobs();
  ASSERT_FALSE(samples.empty());
  for (const auto& [name, blob] : samples) {
    EXPECT_FALSE(name.empty());
    // The size field must equal the real length for every sample, and every sample must carry a
    // valid checksum.
    EXPECT_EQ(read_le32(blob.data() + 4), blob.size()) << name;
    EXPECT_TRUE(sealed(blob)) << name;
  }
}

// The fuzz target's seeds are the sample blobs. With NP_UPDATE_SD87_SEEDS=1 in the environment the
// test writes them instead.
TEST(Sd87WriterContainer, TheFuzzSeedsAreTheSampleBlobs) {
  // The fuzz seeds in SD87_SEED_DIR with the .sd87 extension are checked against sample_blobs(),
  // so a change to the samples must be followed by a run with NP_UPDATE_SD87_SEEDS=1.
  testing_support::expect_seeds_are_samples(SD87_SEED_DIR, ".sd87", "NP_UPDATE_SD87_SEEDS", sample_blobs());
}

}  // namespace
