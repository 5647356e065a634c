/*
 * Checks AccessTokenRecord_Check and AccessTokenRecord_CopySize against records that RecordBuilder
 * lays out and that access_token_testing::broken then damages one field at a time. Sound shapes
 * must pass, and each builder fault must give the verdict for the piece it breaks. Empty pieces,
 * partial units and short buffers are tried directly by writing length and offset words with
 * write_le32. The builder itself is held to the layout the checks assume, and the fuzz target's
 * seed files are kept equal to the builder's sample records.
 */
#include "access_token_record/record_check.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <iterator>
#include <stdexcept>

#include "common/bytes.h"
#include "records/access_tokens.h"
#include "testing/records/faults.h"
#include "testing/support/fuzz_seeds.h"

namespace {

using access_token_records::Bytes;
using access_token_records::RecordBuilder;
using access_token_records::sid_bytes;
using access_token_testing::all_faults;
using access_token_testing::RecordFault;
using access_token_testing::sample_records;

// An empty vector gives size 0, which is below the 56-byte minimum, so it is TRUNCATED whatever
// data() returns.
AccessTokenRecordVerdict check(const Bytes& record) { return AccessTokenRecord_Check(record.data(), record.size()); }

// The identifiers are added in descending order, and the builder sorts them (see
// LaysOutThePiecesAsProducersDo). The result has two items: the user SID and kind 9 with three
// data bytes. Many tests start from this record and change one thing.
RecordBuilder full_record() {
  return RecordBuilder()
      .user_name(u"alice")
      .level(2)
      .identifier({0x20})
      .identifier({0x10})
      .user_sid(sid_bytes(5, {21, 7, 8, 9}))
      .item(9, {1, 2, 3});
}

TEST(AccessTokenRecordCheck, SoundRecordsOfEveryShapePass) {
  struct Case {
    const char* what;
    RecordBuilder builder;
  };
  // A bare RecordBuilder has L = 0, so its copy is max(48 + 0, 56) = 56 bytes. The three-byte user
  // name leaves half a UTF-16 unit, which the checks do not judge.
  const Case cases[] = {
      {"no variable data: 56 bytes of zeros", RecordBuilder()},
      {"a user name only", RecordBuilder().user_name(u"alice")},
      {"a user name without its zero character", RecordBuilder().user_name(u"alice", false)},
      {"every piece, the last item ending at the end", full_record()},
      {"the user name last, at an odd offset", full_record().user_name(u"bob", false).user_name_last()},
      {"an item without data", RecordBuilder().user_name(u"carol").item(4, {})},
      {"a trailing part of a UTF-16 unit is no unit, not a fault", RecordBuilder().user_name_bytes({'a', 0, 'b'})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check(c.builder.build()), ACCESS_TOKEN_RECORD_SOUND);
  }
}

TEST(AccessTokenRecordCheck, EachFaultOfTheBuilderIsRefusedForWhatItBreaks) {
  struct Case {
    RecordFault fault;
    AccessTokenRecordVerdict verdict;
  };
  const Case cases[] = {
      {RecordFault::UserNameBeyondEnd, ACCESS_TOKEN_RECORD_USER_NAME_OUTSIDE},
      {RecordFault::UserNameOffsetWraps, ACCESS_TOKEN_RECORD_USER_NAME_OUTSIDE},
      {RecordFault::IdentifiersBeyondEnd, ACCESS_TOKEN_RECORD_IDENTIFIERS_OUTSIDE},
      {RecordFault::ItemListBeyondEnd, ACCESS_TOKEN_RECORD_ITEM_LIST_OUTSIDE},
      {RecordFault::IndexBeyondEnd, ACCESS_TOKEN_RECORD_INDEX_ENTRY_OUTSIDE},
      {RecordFault::IndexCountWraps, ACCESS_TOKEN_RECORD_INDEX_ENTRY_OUTSIDE},
      {RecordFault::ItemHeadBeyondEnd, ACCESS_TOKEN_RECORD_ITEM_HEAD_OUTSIDE},
      {RecordFault::ItemDataBeyondEnd, ACCESS_TOKEN_RECORD_ITEM_DATA_OUTSIDE},
      {RecordFault::ItemDataOffsetWraps, ACCESS_TOKEN_RECORD_ITEM_DATA_OUTSIDE},
      // Summed in 64 bits the sizes ask for 4 GB more than the record holds.
      {RecordFault::SizesWrap, ACCESS_TOKEN_RECORD_TRUNCATED},
  };
  // A fault added to all_faults without a row here fails this assertion instead of going untested.
  ASSERT_EQ(std::size(cases), all_faults().size()) << "every fault has its row";
  for (const Case& c : cases) {
    SCOPED_TRACE(AccessTokenRecord_VerdictText(c.verdict));
    EXPECT_EQ(check(access_token_testing::broken(full_record(), c.fault)), c.verdict);
  }
}

TEST(AccessTokenRecordCheck, APartialIdentifierIsNoIdentifierNotAFault) {
  // One identifier and four bytes of a second: readers take the whole ones only.
  Bytes record = RecordBuilder().identifier({0x10}).build();
  // The identifier length becomes 16 + 4 = 20, and the record is cut to 48 + 20 = 68 bytes. That
  // keeps the size equal to the copy size, so only the trailing four bytes are on trial.
  write_le32(record.data() + offsetof(AccessTokenRecord, identifiers_length), kAccessTokenIdentifierSize + 4);
  record.resize(kAccessTokenRecordFixedSize + kAccessTokenIdentifierSize + 4);
  EXPECT_EQ(check(record), ACCESS_TOKEN_RECORD_SOUND);
}

TEST(AccessTokenRecordCheck, AnEmptyPieceLocatesNothingSoItsOffsetIsNotChecked) {
  struct Case {
    const char* what;
    size_t offset_field;
  };
  const Case cases[] = {
      {"user name", offsetof(AccessTokenRecord, user_name_offset)},
      {"identifier set", offsetof(AccessTokenRecord, identifiers_offset)},
      {"typed-item list", offsetof(AccessTokenRecord, items_index_offset)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes record = RecordBuilder().build();
    // A 0xFFFFFFFF offset with a zero length passes, because within() returns early on length 0
    // and never adds the offset.
    write_le32(record.data() + c.offset_field, 0xFFFFFFFF);
    EXPECT_EQ(check(record), ACCESS_TOKEN_RECORD_SOUND);
  }
  Bytes empty_data = RecordBuilder().item(4, {}).build();
  // The builder puts the one-entry index at the start of the variable part and the item head right
  // after it, so this is the item's data-offset word.
  const size_t data_offset =
      kAccessTokenRecordFixedSize + kAccessTokenIndexEntrySize + kAccessTokenItemDataOffsetOffset;
  write_le32(empty_data.data() + data_offset, 0xFFFFFFFF);
  EXPECT_EQ(check(empty_data), ACCESS_TOKEN_RECORD_SOUND) << "an item without data";
}

TEST(AccessTokenRecordCheck, ARecordShorterThanItsCopyIsTruncated) {
  const Bytes record = full_record().build();
  struct Case {
    const char* what;
    const UCHAR* bytes;
    ULONG64 size;
    AccessTokenRecordVerdict verdict;
  };
  const Bytes empty = RecordBuilder().build();
  // A null pointer is tested before AccessTokenRecord_CopySize reads the fixed part, so "no bytes"
  // never dereferences it. The fixed part alone is 48 bytes, below the 56 minimum.
  const Case cases[] = {
      {"the whole record", record.data(), record.size(), ACCESS_TOKEN_RECORD_SOUND},
      {"one byte short", record.data(), record.size() - 1, ACCESS_TOKEN_RECORD_TRUNCATED},
      {"a record without variable data is still 56 bytes", empty.data(), kAccessTokenRecordMinSize - 1,
       ACCESS_TOKEN_RECORD_TRUNCATED},
      {"the fixed part alone", empty.data(), kAccessTokenRecordFixedSize, ACCESS_TOKEN_RECORD_TRUNCATED},
      {"no bytes", nullptr, 0, ACCESS_TOKEN_RECORD_TRUNCATED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(AccessTokenRecord_Check(c.bytes, c.size), c.verdict);
  }
}

TEST(AccessTokenRecordCheck, TheCopyIsTheFixedPartAndTheSizesSummedIn64BitsAtLeast56Bytes) {
  struct Case {
    const char* what;
    ULONG name;
    ULONG identifiers;
    ULONG items;
    ULONG64 copy;
  };
  // Seven bytes: 48 + 7 = 55, which is raised to 56. Past the minimum: 12 + 16 + 33 = 61, giving
  // 109. Three lengths of 0xFFFFFFFF sum to 12884901885 in 64 bits, where a 32-bit sum would wrap.
  const Case cases[] = {
      {"no variable data", 0, 0, 0, 56},
      {"seven bytes still take the minimum", 3, 0, 4, 56},
      {"past the minimum", 12, 16, 33, 48 + 61},
      {"three sizes near 2^32 do not wrap", 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 48 + 3 * 0xFFFFFFFFull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the three length words are set in 56 zero bytes, which is enough because the copy size
    // reads nothing but the fixed part.
    Bytes record(kAccessTokenRecordMinSize);
    write_le32(record.data() + offsetof(AccessTokenRecord, user_name_length), c.name);
    write_le32(record.data() + offsetof(AccessTokenRecord, identifiers_length), c.identifiers);
    write_le32(record.data() + offsetof(AccessTokenRecord, items_size), c.items);
    EXPECT_EQ(AccessTokenRecord_CopySize(record.data()), c.copy);
  }
}

TEST(AccessTokenRecordBuilder, LaysOutThePiecesAsProducersDo) {
  const Bytes record = full_record().token_id(77).producer_data(5, 6).build();
  const auto u32 = [&](size_t offset) { return read_le32(record.data() + offset); };
  const UCHAR* variable = record.data() + kAccessTokenRecordFixedSize;

  EXPECT_EQ(read_le64(record.data()), 77u);
  EXPECT_EQ(u32(offsetof(AccessTokenRecord, level)), 2u);
  // "alice" is five units plus a zero character, 6 × 2 = 12 bytes, so the zero unit sits at byte
  // 10 of the name.
  EXPECT_EQ(u32(offsetof(AccessTokenRecord, user_name_length)), 12u) << "five units and a zero character";
  EXPECT_EQ(u32(offsetof(AccessTokenRecord, user_name_offset)), 0u);
  EXPECT_EQ(read_le16(variable + 10), 0u);
  EXPECT_EQ(u32(offsetof(AccessTokenRecord, identifiers_length)), 32u);
  const ULONG identifiers = u32(offsetof(AccessTokenRecord, identifiers_offset));
  EXPECT_EQ(variable[identifiers], 0x10) << "ascending, whatever order they were added in";
  EXPECT_EQ(variable[identifiers + kAccessTokenIdentifierSize], 0x20);
  EXPECT_EQ(u32(offsetof(AccessTokenRecord, item_count)), 2u);
  EXPECT_EQ(u32(offsetof(AccessTokenRecord, producer_data)), 5u);
  EXPECT_EQ(u32(offsetof(AccessTokenRecord, producer_data) + 4), 6u);

  const ULONG index = u32(offsetof(AccessTokenRecord, items_index_offset));
  // The first index entry leads to the user SID item, whose data is found the way check_items
  // finds it: item offset, plus head size, plus the data-offset word.
  const ULONG sid_item = read_le32(variable + index);
  const Bytes sid = sid_bytes(5, {21, 7, 8, 9});
  EXPECT_EQ(variable[sid_item + kAccessTokenItemKindOffset], kAccessTokenItemUserSid);
  ASSERT_EQ(read_le32(variable + sid_item + kAccessTokenItemDataLengthOffset), sid.size());
  const UCHAR* data = variable + sid_item + kAccessTokenItemHeadSize +
                      read_le32(variable + sid_item + kAccessTokenItemDataOffsetOffset);
  EXPECT_EQ(Bytes(data, data + sid.size()), sid);
  // The total is exactly the fixed part plus the three piece sizes, so the builder's records carry
  // no bytes past the copy that AccessTokenRecord_CopySize computes.
  EXPECT_EQ(record.size(), kAccessTokenRecordFixedSize + 12 + 32 + u32(offsetof(AccessTokenRecord, items_size)));
}

TEST(AccessTokenRecordBuilder, AFaultAimedAtAMissingPieceIsMisuse) {
  // A fault aimed at a piece the record lacks throws std::logic_error instead of returning a
  // record. An item without data cannot have its data offset wrap, because an empty piece's offset
  // is never checked.
  const RecordFault faults[] = {RecordFault::UserNameBeyondEnd, RecordFault::IdentifiersBeyondEnd,
                                RecordFault::ItemListBeyondEnd, RecordFault::ItemHeadBeyondEnd,
                                RecordFault::ItemDataBeyondEnd};
  for (RecordFault fault : faults) EXPECT_THROW(access_token_testing::broken(RecordBuilder(), fault), std::logic_error);
  EXPECT_THROW(access_token_testing::broken(RecordBuilder().item(4, {}), RecordFault::ItemDataOffsetWraps),
               std::logic_error)
      << "an item without data";
}

// The fuzz target's seeds are the builder's samples. With NP_UPDATE_ACCESS_TOKEN_RECORD_SEEDS=1 in
// the environment the test writes them instead.
TEST(AccessTokenRecordBuilder, TheFuzzSeedsAreTheSampleRecords) {
  testing_support::expect_seeds_are_samples(ACCESS_TOKEN_RECORD_SEED_DIR, ".record",
                                            "NP_UPDATE_ACCESS_TOKEN_RECORD_SEEDS", sample_records());
}

}  // namespace
