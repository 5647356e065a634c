/*
 * Tests the SD87 container walk and its checksum. Blobs come from the writer's ContainerBuilder
 * and fault injector, and from hand_blob and hand_record, which set each field directly to reach
 * edges the writer has no fault for. A Recorder, passed as the handler's context, logs every
 * record the walk hands over and can refuse one by index. Each failing case checks the stage,
 * record index and record type reported through SD87ErrorInfo, and how many records reached the
 * handler before the walk stopped. Round trips run the writer's sample blobs and faulted records
 * through the strict handler.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "km/status.h"
#include "sd87/format.h"
#include "sd87/reader.h"
#include "sd87/strict_check.h"
#include "sd87/writer.h"
#include "testing/sd87/faults.h"

namespace {

using sd87::writer::Bytes;
using sd87::writer::ConfigInformationRecord;
using sd87::writer::ContainerBuilder;
using sd87::writer::CurrentServerPolicyRecord;
using sd87::writer::IDSConfigRecord;
using sd87::writer::RecordBuilder;
using sd87_testing::broken;
using sd87_testing::ContainerFault;
using sd87_testing::RecordFault;

// What a handler saw of one record.
struct SeenRecord {
  UCHAR type;
  const UCHAR* payload;
  ULONG64 size;
};

struct Recorder {
  std::vector<SeenRecord> seen;
  // SIZE_MAX is never a record index, so by default no record is refused.
  size_t refuse_at = SIZE_MAX;  // index of the record to refuse
};

BOOLEAN record_handler(UCHAR type, const UCHAR* payload, ULONG64 size, PVOID context) {
  auto* recorder = static_cast<Recorder*>(context);
  recorder->seen.push_back({type, payload, size});
  // seen.size() - 1 is the index of the record just logged.
  return recorder->seen.size() - 1 == recorder->refuse_at ? FALSE : TRUE;
}

// A blob written by hand, byte by byte, sealed with the shared checksum: the walk's edges
// without the writer in between.
Bytes hand_blob(uint32_t count, const Bytes& records) {
  Bytes blob(SD87_HEADER_SIZE + records.size());
  std::copy(std::begin(SD87_MAGIC), std::end(SD87_MAGIC), blob.begin());
  std::copy(records.begin(), records.end(), blob.begin() + SD87_HEADER_SIZE);
  write_le32(blob.data() + SD87_SIZE_OFFSET, static_cast<ULONG>(blob.size()));
  write_le32(blob.data() + SD87_COUNT_OFFSET, count);
  // Sealing comes last, because the checksum is computed over the size and count fields written
  // just before it.
  sd87::writer::seal(blob);
  return blob;
}

// A record of `size` bytes (head included) and `type`, its payload bytes all `fill`.
Bytes hand_record(uint32_t size, UCHAR type, UCHAR fill = 0xEE) {
  // The buffer is never shorter than a record head, so even a record claiming 4 bytes carries a
  // type byte. The size field keeps the claimed value; hand_record(4, 9) is 5 bytes whose field
  // says 4.
  Bytes record(size < SD87_RECORD_HEAD_SIZE ? SD87_RECORD_HEAD_SIZE : size, fill);
  write_le32(record.data(), size);
  record[SD87_RECORD_TYPE_OFFSET] = type;
  return record;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

class Sd87Test : public ::testing::Test {
 protected:
  // Walks `blob` with the recorder; the answer, and the error info in `info_`.
  bool walk(const Bytes& blob) { return walk(blob.data(), blob.size()); }
  bool walk(const UCHAR* blob, ULONG64 size) {
    // The fields start at 0xDEAD. The public entry zero-initializes its own SD87ErrorInfo and
    // copies the whole of it out, so a field the walk leaves alone reads back as 0, not as 0xDEAD.
    info_ = {0xDEAD, 0xDEAD, 0xDEAD};
    return DeserializeAuthModConfiguration(blob, size, record_handler, &recorder_, &info_) != FALSE;
  }

  void expect_info(ULONG stage, ULONG index, ULONG type) const {
    EXPECT_EQ(info_.stage, stage);
    EXPECT_EQ(info_.record_index, index);
    EXPECT_EQ(info_.record_type, type);
  }

  Recorder recorder_;
  SD87ErrorInfo info_ = {};
};

// ---- Checksum

TEST_F(Sd87Test, ChecksumOfTheEmptyContainerIsPinned) {
  // The outside writer computes the same value: the masks and the fold are the format.
  const Bytes empty = ContainerBuilder().build();
  // Sixteen bytes: a header with no records.
  ASSERT_EQ(empty.size(), 16u);
  EXPECT_EQ(SD87_Checksum(empty.data(), empty.size()), 0x6A09E663u);
  // The builder's seal stores this same value, so the writer and the walk agree on one checksum.
  EXPECT_EQ(read_le32(empty.data() + SD87_CHECKSUM_OFFSET), 0x6A09E663u);
}

TEST_F(Sd87Test, ChecksumFoldsTailBytesAsSignedValues) {
  // 19 bytes: a header and the tail 01 80 FF; 0x80 and 0xFF are folded as -128 and -1.
  Bytes blob = {'S', 'D', '8', '7', 19, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x80, 0xFF};
  EXPECT_EQ(SD87_Checksum(blob.data(), blob.size()), 0x2E91B499u);
}

TEST_F(Sd87Test, ChecksumIgnoresItsOwnField) {
  Bytes blob = ContainerBuilder().add(ConfigInformationRecord()).build();
  const ULONG sealed = SD87_Checksum(blob.data(), blob.size());
  // The checksum is unchanged after this write, which is what lets seal store the result inside
  // the blob it covers.
  write_le32(blob.data() + SD87_CHECKSUM_OFFSET, 0x12345678);
  EXPECT_EQ(SD87_Checksum(blob.data(), blob.size()), sealed);
}

TEST_F(Sd87Test, ChangingAnyTailByteChangesTheChecksum) {
  for (size_t tail = 1; tail <= 3; ++tail) {
    // A 16-byte header plus 4 + tail bytes of 0x41 gives 20 + tail bytes, leaving tail bytes after
    // the last whole word.
    Bytes blob = hand_blob(0, Bytes(4 + tail, 0x41));  // 20 + tail bytes: 1 to 3 tail bytes
    ASSERT_EQ(blob.size() % 4, tail);
    const ULONG original = SD87_Checksum(blob.data(), blob.size());
    for (size_t position = blob.size() - tail; position < blob.size(); ++position) {
      const UCHAR kept = blob[position];
      // Every other value is tried at each tail position, so each position sees 255 changes.
      for (int value = 0; value < 256; ++value) {
        if (value == kept) continue;
        blob[position] = static_cast<UCHAR>(value);
        EXPECT_NE(SD87_Checksum(blob.data(), blob.size()), original) << "tail " << tail << " at " << position;
      }
      // Restores the byte, so each position is tested against the original blob.
      blob[position] = kept;
    }
  }
}

TEST_F(Sd87Test, ChecksumSeesOnlyTheLastWordsLowBitsSoRecordsMustBeValidated) {
  // Why every reader validates what it reads: a record's bytes can change wholesale under the
  // same checksum. Of the whole words only bit 2 of the last one reaches the fold.
  Bytes blob =
      ContainerBuilder().add(ConfigInformationRecord().active_features(1)).add(CurrentServerPolicyRecord()).build();
  const ULONG sealed = read_le32(blob.data() + SD87_CHECKSUM_OFFSET);
  // whole is the blob's size rounded down to a multiple of 4: the end of the last whole word.
  const size_t whole = blob.size() & ~size_t{3};
  // Flips every byte after the header up to whole - 5, that is, every whole word except the last.
  for (size_t i = SD87_HEADER_SIZE; i + 4 < whole; ++i) blob[i] ^= 0xFF;
  for (size_t i = whole - 3; i < whole; ++i) blob[i] ^= 0xFF;
  // 0xFB flips every bit of the last word's lowest byte except bit 2; the line above already
  // flipped its three upper bytes.
  blob[whole - 4] ^= 0xFB;
  EXPECT_EQ(SD87_Checksum(blob.data(), blob.size()), sealed);
  // Flipping bit 2 as well changes the checksum.
  blob[whole - 4] ^= 0x04;
  EXPECT_NE(SD87_Checksum(blob.data(), blob.size()), sealed);
}

// ---- The walk: every stage, from the writer's corruptions and from blobs written by hand

struct CorruptionCase {
  const char* why;
  // A builder function, so each case builds its blob only when it runs.
  Bytes (*blob)();
  ULONG stage;
  ULONG index;
  ULONG type;
  size_t records_seen;  // handed to the handler before the walk stopped
};

// Three records of types 0, 1 and 6, so that indexes and types are told apart.
ContainerBuilder three_records() {
  ContainerBuilder container;
  container.add(ConfigInformationRecord())
      .add(CurrentServerPolicyRecord())
      .add(AUTHMODCFG_STREAM_FILTRATION_RULE, RecordBuilder(kLayoutStreamFiltrationRule));
  return container;
}

template <ContainerFault kFault>
Bytes three_records_with() {
  // Applies the named container fault to the three-record container.
  return broken(three_records(), kFault);
}

// A record of type 4 and 6 bytes whose size field claims `size`, alone in its blob.
Bytes record_claiming(uint32_t size) {
  // Six bytes: a 5-byte head and one payload byte. Only the size field is overwritten afterwards,
  // and hand_blob still seals the container, so the walk gets past the checksum.
  Bytes record = hand_record(6, 4);
  write_le32(record.data(), size);
  return hand_blob(1, record);
}

// CountOneMore consumes all three records, then at index 3 finds 0 bytes left, fewer than a head.
// The type is reset to 0 before that check, and three records were seen. CountOneLess ends its
// loop after index 1 with the third record left over. It fails at the end stage, naming index 1
// and type 1.
const CorruptionCase kCorruptions[] = {
    {"cut to 15 bytes", three_records_with<ContainerFault::TooShort>, SD87_STAGE_TOO_SHORT, 0, 0, 0},
    {"magic SD88", three_records_with<ContainerFault::BadMagic>, SD87_STAGE_HEADER, 0, 0, 0},
    {"size field one more than the blob", three_records_with<ContainerFault::SizeFieldOneMore>, SD87_STAGE_HEADER, 0, 0,
     0},
    {"size field one less than the blob", three_records_with<ContainerFault::SizeFieldOneLess>, SD87_STAGE_HEADER, 0, 0,
     0},
    {"checksum off by one bit", three_records_with<ContainerFault::BadChecksum>, SD87_STAGE_CHECKSUM, 0, 0, 0},
    {"count says 4, the walk runs out at the fourth head", three_records_with<ContainerFault::CountOneMore>,
     SD87_STAGE_RECORD_HEAD, 3, 0, 3},
    {"count says 2, the third record is left over: the last record read is named",
     three_records_with<ContainerFault::CountOneLess>, SD87_STAGE_END, 1, 1, 2},
    {"first record of size 4", three_records_with<ContainerFault::RecordSizeBelowHead>, SD87_STAGE_RECORD_HEAD, 0, 0,
     0},
    {"last record reaches beyond the blob", three_records_with<ContainerFault::RecordSizeBeyondEnd>,
     SD87_STAGE_RECORD_HEAD, 2, 6, 2},
    {"one byte after the last record", three_records_with<ContainerFault::TrailingByte>, SD87_STAGE_END, 2, 6, 3},
    // By hand, byte by byte: the edges the writer has no corruption for.
    {"a record of size 4 still names its type", [] { return hand_blob(1, hand_record(4, 9)); }, SD87_STAGE_RECORD_HEAD,
     0, 9, 0},
    {"four bytes where the second head should be: its size field could be read, its type not",
     [] {
       // A 5-byte first record, then 4 bytes. At index 1 only 4 bytes remain, fewer than the
       // 5-byte head, so the walk reads no part of the head and the type stays 0.
       return hand_blob(2, concat({hand_record(5, 1), Bytes{5, 0, 0, 0}}));
     },
     SD87_STAGE_RECORD_HEAD, 1, 0, 1},
    {"a record size of 0x7FFFFFFF", [] { return record_claiming(0x7FFFFFFF); }, SD87_STAGE_RECORD_HEAD, 0, 4, 0},
    {"a record size of 0xFFFFFFFF", [] { return record_claiming(0xFFFFFFFF); }, SD87_STAGE_RECORD_HEAD, 0, 4, 0},
    {"a count near 2^32 without records stops at the first missing head", [] { return hand_blob(0xFFFFFFFF, {}); },
     SD87_STAGE_RECORD_HEAD, 0, 0, 0},
};

void PrintTo(const CorruptionCase& c, std::ostream* os) { *os << c.why; }

class Sd87CorruptionTest : public Sd87Test, public ::testing::WithParamInterface<CorruptionCase> {};

TEST_P(Sd87CorruptionTest, IsRefusedAtItsStage) {
  const CorruptionCase& c = GetParam();
  const Bytes blob = c.blob();
  EXPECT_FALSE(walk(blob));
  expect_info(c.stage, c.index, c.type);
  // Counts handler calls, which include the refused record itself when the handler is the one that
  // stops the walk.
  EXPECT_EQ(recorder_.seen.size(), c.records_seen);
}

INSTANTIATE_TEST_SUITE_P(Sd87, Sd87CorruptionTest, ::testing::ValuesIn(kCorruptions),
                         [](const auto& param_info) { return "case" + std::to_string(param_info.index); });

TEST_F(Sd87Test, TheHandlersRefusalIsStage11WithTheRecordsIndexAndType) {
  // Refuses the second record, whose type is 1.
  recorder_.refuse_at = 1;
  EXPECT_FALSE(walk(three_records().build()));
  expect_info(SD87_STAGE_HANDLER, 1, 1);
  EXPECT_EQ(recorder_.seen.size(), 2u);  // nothing after the refused record
}

// ---- The walk's edges

TEST_F(Sd87Test, TheEmptyContainerIsSoundAndCallsNoHandler) {
  // With a count of 0 the loop never runs and remaining is 0, so the walk succeeds at the end
  // stage with index and type still 0.
  EXPECT_TRUE(walk(hand_blob(0, {})));
  expect_info(SD87_STAGE_END, 0, 0);
  EXPECT_TRUE(recorder_.seen.empty());
}

TEST_F(Sd87Test, ANullBlobReadsAsNoBytes) {
  // A null blob is treated as too short whatever size is claimed, so no byte is read.
  EXPECT_FALSE(walk(nullptr, 64));
  expect_info(SD87_STAGE_TOO_SHORT, 0, 0);
}

TEST_F(Sd87Test, TheSizeFieldIsComparedInSixtyFourBits) {
  // A blob of 2^32 + 16 bytes whose field says 16: truncating the size would accept the header
  // and fold four gigabytes that are not there. Only the header is read.
  const Bytes blob = hand_blob(0, {});
  EXPECT_FALSE(walk(blob.data(), 0x100000010ull));
  // The walk stops at the header stage, before the checksum could fold the claimed length.
  expect_info(SD87_STAGE_HEADER, 0, 0);
}

TEST_F(Sd87Test, ARecordOfSize5PassesAnEmptyPayload) {
  // A record of size 5 is all head. Its payload has size 0 and starts at byte 21, the 16-byte
  // header plus the 5-byte head.
  const Bytes blob = hand_blob(1, hand_record(5, 3));
  EXPECT_TRUE(walk(blob));
  ASSERT_EQ(recorder_.seen.size(), 1u);
  EXPECT_EQ(recorder_.seen[0].type, 3);
  EXPECT_EQ(recorder_.seen[0].size, 0u);
  EXPECT_EQ(recorder_.seen[0].payload, blob.data() + 21);
}

TEST_F(Sd87Test, RecordsReachTheHandlerInOrderWithTheirPayloads) {
  // Sizes 5, 9 and 6 leave payloads of 0, 4 and 1 bytes. These start at 21, at 21 + 5 = 26 and at
  // 26 + 9 = 35.
  const Bytes records = concat({hand_record(5, 0), hand_record(9, 200, 0x11), hand_record(6, 6, 0x22)});
  const Bytes blob = hand_blob(3, records);
  EXPECT_TRUE(walk(blob));
  ASSERT_EQ(recorder_.seen.size(), 3u);
  const ULONG64 sizes[] = {0, 4, 1};
  const UCHAR types[] = {0, 200, 6};
  const size_t starts[] = {21, 26, 35};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(recorder_.seen[i].type, types[i]);
    EXPECT_EQ(recorder_.seen[i].size, sizes[i]);
    EXPECT_EQ(recorder_.seen[i].payload, blob.data() + starts[i]);
  }
  // After success, info still names the last record walked: index 2, type 6.
  expect_info(SD87_STAGE_END, 2, 6);
}

TEST_F(Sd87Test, WithoutAHandlerEveryRecordIsRefused) {
  const Bytes blob = hand_blob(1, hand_record(5, 2));
  // A null handler is found only after the first head has been read, so the error names type 2.
  EXPECT_FALSE(DeserializeAuthModConfiguration(blob.data(), blob.size(), nullptr, nullptr, &info_));
  expect_info(SD87_STAGE_HANDLER, 0, 2);
  const Bytes empty = hand_blob(0, {});
  // With no records, the handler is never needed, so a null handler and a null error info both
  // pass.
  EXPECT_TRUE(DeserializeAuthModConfiguration(empty.data(), empty.size(), nullptr, nullptr, nullptr));
}

TEST_F(Sd87Test, TheErrorInfoIsOptional) {
  const Bytes blob = hand_blob(0, {});
  EXPECT_TRUE(DeserializeAuthModConfiguration(blob.data(), blob.size(), record_handler, &recorder_, nullptr));
  // Fifteen bytes are fewer than the 16-byte header, so the walk fails and no error info is
  // written.
  EXPECT_FALSE(DeserializeAuthModConfiguration(blob.data(), 15, record_handler, &recorder_, nullptr));
}

// ---- Round trips through the writer

TEST_F(Sd87Test, EverySampleBlobIsSoundUnderTheStrictHandler) {
  // The strict handler is called with a null context.
  for (const auto& [name, blob] : sd87::writer::sample_blobs()) {
    SCOPED_TRACE(name);
    SD87ErrorInfo info = {};
    EXPECT_TRUE(
        DeserializeAuthModConfiguration(blob.data(), blob.size(), sd87::writer::strict_record_handler, nullptr, &info));
    EXPECT_EQ(info.stage, SD87_STAGE_END);
  }
}

TEST_F(Sd87Test, TheWritersRecordsComeBackByteForByte) {
  CurrentServerPolicyRecord policy;
  policy.UDPVirtualConnectionLifeTime(12345).IDSConfig(IDSConfigRecord().signature_intrusion_detection_on(true));
  const ConfigInformationRecord information = ConfigInformationRecord().active_features(0xA5);
  const Bytes blob = ContainerBuilder().add(information).add(policy).build();

  EXPECT_TRUE(walk(blob));
  ASSERT_EQ(recorder_.seen.size(), 2u);
  // The handler receives each record without its 5-byte head, which is exactly what each builder's
  // build() returns.
  const Bytes expected[] = {information.build(), policy.build()};
  for (size_t i = 0; i < 2; ++i) {
    const SeenRecord& seen = recorder_.seen[i];
    EXPECT_EQ(Bytes(seen.payload, seen.payload + seen.size), expected[i]);
  }
  // These fields sit at byte 24 of the ConfigInformation payload and byte 5 of the
  // CurrentServerPolicy payload; the checks confirm the set values came through unchanged.
  EXPECT_EQ(read_le32(recorder_.seen[0].payload + 24), 0xA5u);
  EXPECT_EQ(read_le32(recorder_.seen[1].payload + 5), 12345u);
}

TEST_F(Sd87Test, ARecordFaultInsideASoundContainerIsRefusedByTheStrictHandlerAtStage11) {
  // The faulted bytes are added as a raw record of type 1, so the container's framing stays sound
  // and only the record's contents are bad.
  const Bytes blob =
      ContainerBuilder()
          .add(ConfigInformationRecord())
          .add(CurrentServerPolicyRecord::kType, broken(CurrentServerPolicyRecord(), RecordFault::ReferenceBeyondEnd))
          .build();
  SD87ErrorInfo info = {};
  EXPECT_FALSE(
      DeserializeAuthModConfiguration(blob.data(), blob.size(), sd87::writer::strict_record_handler, nullptr, &info));
  // The walk itself passes the record, so the refusal is the handler's, naming the second record,
  // of type 1.
  EXPECT_EQ(info.stage, SD87_STAGE_HANDLER);
  EXPECT_EQ(info.record_index, 1u);
  EXPECT_EQ(info.record_type, 1u);
}

TEST_F(Sd87Test, AnInvalidNestedIDSConfigIsRefusedByTheStrictHandler) {
  // The outer CurrentServerPolicy is sound and only its nested IDSConfig is one byte short, so
  // only the strict handler's check of the nested record can refuse it.
  const Bytes blob =
      ContainerBuilder()
          .add(sd87_testing::with_broken_nested(CurrentServerPolicyRecord(), CURRENT_SERVER_POLICY_IDS_CONFIG_REF,
                                                IDSConfigRecord(), RecordFault::BelowMinimumSize))
          .build();
  SD87ErrorInfo info = {};
  EXPECT_FALSE(
      DeserializeAuthModConfiguration(blob.data(), blob.size(), sd87::writer::strict_record_handler, nullptr, &info));
  EXPECT_EQ(info.stage, SD87_STAGE_HANDLER);
}

}  // namespace
