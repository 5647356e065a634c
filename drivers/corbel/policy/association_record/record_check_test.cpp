/*
 * Exercises SaRecord_Check and SaRecord_Size on records made by the association builders. Sound
 * records of several shapes must pass, with a computed size equal to their byte count. Each
 * builder fault must draw the verdict for what it breaks. A length sum that wraps in 32 bits must
 * be taken whole, and short or null input counts as truncated. The fuzz seeds must match the
 * sample records.
 */
#include "association_record/record_check.h"

#include <gtest/gtest.h>

#include "records/associations.h"
#include "testing/records/faults.h"
#include "testing/support/fuzz_seeds.h"

namespace {

using association_records::AttributeListBuilder;
using association_records::Bytes;
using association_records::RecordBuilder;
using association_testing::all_faults;
using association_testing::RecordFault;
using association_testing::sample_records;

// Checks a built record, with its whole byte count as the readable size.
SaRecordVerdict check(const Bytes& record) { return SaRecord_Check(record.data(), record.size()); }

NetAddr address(uint32_t host_order, uint16_t port) { return association_records::ipv4_endpoint(host_order, port, 6); }

// The baseline every fault case breaks: direction 1, SPI 5 and one IPv4 endpoint on each side.
RecordBuilder pair_record() {
  return RecordBuilder().direction(1).spi(5).local(address(0x0A000002, 49152)).remote(address(0x0A000001, 80));
}

TEST(AssociationRecordCheck, SoundRecordsOfEveryShapePass) {
  struct Case {
    const char* what;
    Bytes record;
  };
  const Case cases[] = {
      {"no lists: 256 bytes, the last 4 padding", RecordBuilder().build()},
      {"an address pair", pair_record().build()},
      {"an IPv6 remote side", pair_record().remote(association_records::ipv6_endpoint(0, 500, 17)).build()},
      {"only a remote list (a missing local list matches nothing)", RecordBuilder().remote(address(1, 2)).build()},
      {"pipeline pieces after the lists",
       pair_record().pipeline_data(0, Bytes(17, 1)).pipeline_data(1, {2}).pipeline_keys(1, Bytes(40, 3)).build()},
      {"entries at odd offsets, the index after them, an entry of another type",
       pair_record()
           .remote_list(AttributeListBuilder().port(80).entry(0x999, {1, 2, 3}).ipv4(1).gap(3).index_last().build())
           .build()},
      {"an entry of an unknown type that is only its type",
       pair_record().remote_list(AttributeListBuilder().entry(0x777, {}).build()).build()},
      {"a list with no entries", pair_record().remote_list(AttributeListBuilder().build()).build()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check(c.record), SA_RECORD_SOUND);
    // A sound record's computed size must equal its exact byte count, e.g. 256 for the record
    // without lists, so the builder adds no slack bytes.
    EXPECT_EQ(SaRecord_Size(c.record.data()), c.record.size());
  }
}

TEST(AssociationRecordCheck, EachFaultOfTheBuilderIsRefusedForWhatItBreaks) {
  struct Case {
    RecordFault fault;
    SaRecordVerdict verdict;
  };
  const Case cases[] = {
      {RecordFault::ReferenceBeyondEnd, SA_RECORD_REFERENCE_OUTSIDE},
      {RecordFault::ReferenceOffsetWraps, SA_RECORD_REFERENCE_OUTSIDE},
      {RecordFault::LengthsWrap, SA_RECORD_TOO_LARGE},
      {RecordFault::ListShorterThanHeader, SA_RECORD_LIST_HEADER_OUTSIDE},
      {RecordFault::IndexBeyondEnd, SA_RECORD_LIST_INDEX_OUTSIDE},
      {RecordFault::IndexCountWraps, SA_RECORD_LIST_INDEX_OUTSIDE},
      {RecordFault::EntryBeyondEnd, SA_RECORD_LIST_ENTRY_OUTSIDE},
      {RecordFault::EntryOffsetWraps, SA_RECORD_LIST_ENTRY_OUTSIDE},
      {RecordFault::EntryShorterThanType, SA_RECORD_LIST_ENTRY_TOO_SHORT},
      {RecordFault::EntryOfAnotherLength, SA_RECORD_LIST_ENTRY_WRONG_SIZE},
  };
  // Ties the table to all_faults, so a new fault without a case fails here instead of going
  // untested.
  ASSERT_EQ(std::size(cases), all_faults().size()) << "every fault has its case";
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    // On a mismatch the message rebuilds the broken record and prints the text of the verdict it
    // got.
    EXPECT_EQ(check(association_testing::broken(pair_record(), c.fault)), c.verdict)
        << SaRecord_VerdictText(check(association_testing::broken(pair_record(), c.fault)));
  }
}

// A wrapped sum is the 32-bit reading of a record these checks refuse: the sizes the same record
// gives in 32 bits look sound.
TEST(AssociationRecordCheck, SumsThatWrapIn32BitsAreTakenWhole) {
  const Bytes wrapped_lengths = association_testing::broken(pair_record(), RecordFault::LengthsWrap);
  // Only the low 32 bits of the 64-bit size equal the byte count, which is the size a 32-bit sum
  // would accept.
  EXPECT_EQ(static_cast<uint32_t>(SaRecord_Size(wrapped_lengths.data())), wrapped_lengths.size());
  // The whole sum exceeds kSaMaxRecordBytes, which SaRecord_Check tests before comparing sizes;
  // hence SA_RECORD_TOO_LARGE for this fault.
  EXPECT_GT(SaRecord_Size(wrapped_lengths.data()), kSaMaxRecordBytes);
}

TEST(AssociationRecordCheck, FewerBytesThanTheRecordTakesAreTruncated) {
  const Bytes record = pair_record().build();
  // One byte under the record's computed size.
  EXPECT_EQ(SaRecord_Check(record.data(), record.size() - 1), SA_RECORD_TRUNCATED);
  // 255 is below the 256-byte minimum, so it is refused before any reference is read.
  EXPECT_EQ(SaRecord_Check(record.data(), 255), SA_RECORD_TRUNCATED);
  // A null record counts as no bytes, whatever size is passed.
  EXPECT_EQ(SaRecord_Check(nullptr, 4096), SA_RECORD_TRUNCATED);
}

// The fuzz target's seeds are the builder's samples. With NP_UPDATE_ASSOCIATION_RECORD_SEEDS=1 in
// the environment the test writes them instead.
TEST(AssociationRecordBuilder, TheFuzzSeedsAreTheSampleRecords) {
  testing_support::expect_seeds_are_samples(ASSOCIATION_RECORD_SEED_DIR, ".record",
                                            "NP_UPDATE_ASSOCIATION_RECORD_SEEDS", sample_records());
}

}  // namespace
