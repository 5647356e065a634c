/*
 * Checks the item data routines (read, write and find) on small test items split into pieces of at
 * most 3 bytes, so that most calls cross piece boundaries. Each test builds a fresh PieceLedger
 * and item. It then checks the returned status, the bytes and the offset or position written back.
 * Most tests also check that no piece handed out by the item is still held afterwards.
 * Table-driven tests run each case on its own new item, so one case's writes or failures cannot
 * change another's result.
 */
#include "trafficflt/ff_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "km/status.h"
#include "testing/trafficflt/item_shapes.h"
#include "trafficflt_test_support.h"

namespace trafficflt_testing {
namespace {

using DataRoutinesTest = ItemAllocatorTest;

// Returned by a test item's piece callback when it is made to fail; it differs from end-of-data,
// so the tests can tell a failing piece from a short item.
constexpr NTSTATUS kPieceFailure = STATUS_UNSUCCESSFUL;

// "abcdefghij" as a test item with pieces of 3 bytes and the options given.
ItemRef letters(PieceLedger& ledger, TestItemOptions options = {}) {
  // Overrides any max_piece the caller passed, so "abcdefghij" is always cut into abc|def|ghi|j.
  options.max_piece = 3;
  return test_item(bytes_of("abcdefghij"), ledger, options);
}

TEST_F(DataRoutinesTest, ReadCopiesAcrossPiecesAndGivesTheNextOffset) {
  PieceLedger ledger;
  ItemRef item = letters(ledger);
  char bytes[6] = {};
  ULONG64 next = 0;
  // Offset 2 plus size 6 gives the next offset 8.
  ASSERT_EQ(ff_data_read(item.get(), 2, bytes, 6, &next), STATUS_SUCCESS);
  EXPECT_EQ(std::string(bytes, 6), "cdefgh");
  EXPECT_EQ(next, 8u);
  EXPECT_EQ(ledger.handed_out(), 2u);
  EXPECT_EQ(ledger.outstanding(), 0u);
}

TEST_F(DataRoutinesTest, ReadWithoutADestinationOnlyChecksTheBytesExist) {
  PieceLedger ledger;
  ItemRef item = letters(ledger);
  ULONG64 next = 0;
  // Offset 4 with 6 bytes ends exactly at the item's end (10), so it succeeds; 7 bytes would need
  // byte 10, so it gives end-of-data and leaves next at 0.
  EXPECT_EQ(ff_data_read(item.get(), 4, nullptr, 6, &next), STATUS_SUCCESS);
  EXPECT_EQ(next, 10u);
  next = 0;
  EXPECT_EQ(ff_data_read(item.get(), 4, nullptr, 7, &next), STATUS_FF_END_OF_DATA);
  EXPECT_EQ(next, 0u);
  EXPECT_EQ(ledger.outstanding(), 0u);
}

// Whatever ends a read, the destination holds the bytes read before it and zeros after them, and
// the next offset is not written.
TEST_F(DataRoutinesTest, AShortReadKeepsWhatWasReadAndZeroFillsTheRest) {
  struct Case {
    const char* why;
    TestItemOptions options;
    NTSTATUS expected;
    std::string read;
  } cases[] = {
      {"the item ends", {}, STATUS_FF_END_OF_DATA, "efghij"},
      {"a piece of length 0", {.fails_from = 7, .failure = STATUS_SUCCESS}, STATUS_FF_END_OF_DATA, "efg"},
      {"a piece fails", {.fails_from = 4, .failure = kPieceFailure}, kPieceFailure, ""},
      {"no piece operation", {.has_piece_at = false}, STATUS_NOT_SUPPORTED, ""},
  };
  for (const Case& c : cases) {
    PieceLedger ledger;
    ItemRef item = letters(ledger, c.options);
    // The 0xEE fill and the 99 sentinel show both which bytes were written, zero fill included,
    // and that next is left alone on every failure.
    std::string bytes(8, '\xEE');
    ULONG64 next = 99;
    EXPECT_EQ(ff_data_read(item.get(), 4, bytes.data(), bytes.size(), &next), c.expected) << c.why;
    // The bytes read before the stop, padded with zeros to 8; e.g. "the item ends" reads "efghij"
    // from offset 4, then finds no byte 10, giving "efghij\0\0". With fails_from 7 and a success
    // status, the piece at 7 has length 0, so only "efg" is kept.
    std::string expected = c.read;
    expected.resize(8, '\0');
    EXPECT_EQ(bytes, expected) << c.why;
    EXPECT_EQ(next, 99u) << c.why;
    EXPECT_EQ(ledger.outstanding(), 0u) << c.why;
  }
}

TEST_F(DataRoutinesTest, ReadingNothingNeedsNoPiece) {
  PieceLedger ledger;
  ItemRef item = letters(ledger, {.has_piece_at = false});
  ULONG64 next = 0;
  // Size 0 succeeds with no piece operation at all, even at offset 50 past the item's end, and
  // next is just the offset.
  EXPECT_EQ(ff_data_read(item.get(), 50, nullptr, 0, &next), STATUS_SUCCESS);
  EXPECT_EQ(next, 50u);
  // A null item is refused even when there is nothing to read.
  EXPECT_EQ(ff_data_read(nullptr, 0, nullptr, 0, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(DataRoutinesTest, WriteOverwritesFromTheSourceOrWithZeros) {
  PieceLedger ledger;
  ItemRef item = letters(ledger);
  // "XYZW" covers bytes 1 to 4; the null source then writes zeros over 6 and 7, giving
  // "aXYZWf\0\0ij".
  ASSERT_EQ(ff_data_write(item.get(), 1, "XYZW", 4), STATUS_SUCCESS);
  ASSERT_EQ(ff_data_write(item.get(), 6, nullptr, 2), STATUS_SUCCESS);
  char bytes[10];
  ASSERT_EQ(ff_data_read(item.get(), 0, bytes, 10, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(std::string(bytes, 10), std::string("aXYZWf\0\0ij", 10));
  // Past the end: what fits stays written.
  EXPECT_EQ(ff_data_write(item.get(), 8, "123", 3), STATUS_FF_END_OF_DATA);
  ASSERT_EQ(ff_data_read(item.get(), 8, bytes, 2, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(std::string(bytes, 2), "12");
  EXPECT_EQ(ledger.outstanding(), 0u);
  EXPECT_EQ(ff_data_write(nullptr, 0, "1", 1), STATUS_INVALID_PARAMETER);
}

// position is the value expected after the call; it stays 0 where find writes nothing.
struct FindCase {
  const char* why;
  ULONG64 offset;
  ULONG64 range;
  std::string pattern;
  ULONG64 step;
  NTSTATUS expected;
  ULONG64 position;
};

// Over "abcabcabca" in pieces of 3 bytes, so that matches cross pieces.
const FindCase kFindCases[] = {
    {"at the offset", 0, 10, "abc", 1, STATUS_SUCCESS, 0},
    {"later, across a piece", 1, 9, "cab", 1, STATUS_SUCCESS, 2},
    {"the whole match must be in the range", 1, 3, "cab", 1, STATUS_NOT_FOUND, 0},
    {"exactly the range", 2, 3, "cab", 1, STATUS_SUCCESS, 2},
    {"only every step-th position", 1, 9, "abc", 2, STATUS_SUCCESS, 3},
    {"a step past the range", 1, 9, "abc", 4, STATUS_NOT_FOUND, 0},
    {"an empty pattern matches at the offset", 4, 2, "", 1, STATUS_SUCCESS, 4},
    {"an empty pattern past the end", 40, 2, "", 1, STATUS_SUCCESS, 40},
    {"a range of 0", 0, 0, "a", 1, STATUS_NOT_FOUND, 0},
    {"a range of 0, an empty pattern", 0, 0, "", 1, STATUS_NOT_FOUND, 0},
    {"nowhere", 0, 10, "abd", 1, STATUS_NOT_FOUND, 0},
    {"the last byte", 0, 10, "ca", 1, STATUS_SUCCESS, 2},
    {"the last byte, stepping", 3, 7, "a", 3, STATUS_SUCCESS, 3},
    {"a match running past the item", 8, 5, "cab", 1, STATUS_FF_END_OF_DATA, 0},
    {"a candidate past the item", 12, 5, "a", 1, STATUS_FF_END_OF_DATA, 0},
    {"a range past the item, found first", 0, 100, "bca", 1, STATUS_SUCCESS, 1},
};

// E.g. "only every step-th position": from 1 with step 2, the candidates are 1 ("bca") and 3
// ("abc"), so the answer is 3. "a match running past the item": the candidate at 8 matches "ca"
// and then needs byte 10, so the result is end-of-data, not not-found.
TEST_F(DataRoutinesTest, FindTakesTheFirstCandidateWhoseMatchLiesInTheRange) {
  for (const FindCase& c : kFindCases) {
    PieceLedger ledger;
    ItemRef item = test_item(bytes_of("abcabcabca"), ledger, {.max_piece = 3});
    ULONG64 position = 0;
    EXPECT_EQ(ff_data_find(item.get(), c.offset, c.range, c.pattern.data(), c.pattern.size(), c.step, &position),
              c.expected)
        << c.why;
    EXPECT_EQ(position, c.position) << c.why;
    EXPECT_EQ(ledger.outstanding(), 0u) << c.why;
    EXPECT_EQ(ledger.released_twice(), 0u) << c.why;
  }
}

// The bytes of a candidate are compared only as far as they agree: a mismatch in a later piece
// ends the candidate there, and the pieces after it, here the item's end, are never asked for.
TEST_F(DataRoutinesTest, FindFetchesNoPieceAfterAMismatch) {
  const uint64_t chunks[] = {2, 1, 1};
  // Pieces "ab", "c" and "d". The candidate at 1 matches 'b' and fails on 'x' in the second piece.
  // The next candidate, 2, leaves only 3 bytes of range for a 4-byte pattern, so the result is
  // not-found and the byte after "d" is never requested.
  ItemRef item = linear_item(bytes_of("abcd"), chunks);
  ULONG64 position = 0;
  EXPECT_EQ(ff_data_find(item.get(), 1, 4, "bxyz", 4, 1, &position), STATUS_NOT_FOUND);
}

TEST_F(DataRoutinesTest, FindReturnsWhatEndsTheWalk) {
  struct Case {
    const char* why;
    TestItemOptions options;
    NTSTATUS expected;
  } cases[] = {
      {"a piece of length 0", {.fails_from = 4, .failure = STATUS_SUCCESS}, STATUS_FF_END_OF_DATA},
      {"a failing piece", {.fails_from = 4, .failure = kPieceFailure}, kPieceFailure},
      {"no piece operation", {.has_piece_at = false}, STATUS_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    PieceLedger ledger;
    ItemRef item = letters(ledger, c.options);
    ULONG64 position = 0;
    // "hi" sits at 7, past the failing or empty piece from 4, so the walk stops at that piece and
    // returns its status instead of a position.
    EXPECT_EQ(ff_data_find(item.get(), 0, 10, "hi", 2, 1, &position), c.expected) << c.why;
    EXPECT_EQ(ledger.outstanding(), 0u) << c.why;
  }
}

TEST_F(DataRoutinesTest, FindRefusesWhatItCannotSearch) {
  PieceLedger ledger;
  ItemRef item = letters(ledger);
  ULONG64 position = 7;
  EXPECT_EQ(ff_data_find(nullptr, 0, 10, "a", 1, 1, &position), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ff_data_find(item.get(), 0, 10, "a", 1, 1, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ff_data_find(item.get(), 0, 10, nullptr, 1, 1, &position), STATUS_INVALID_PARAMETER);
  // No refused call writes the position.
  EXPECT_EQ(position, 7u);
}

// Stepping by 0 would compare the same position for ever.
TEST_F(DataRoutinesTest, FindRefusesAStepOfZero) {
  PieceLedger ledger;
  ItemRef item = letters(ledger);
  ULONG64 position = 7;
  EXPECT_EQ(ff_data_find(item.get(), 0, 10, "x", 1, 0, &position), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(position, 7u);
  // The step is refused before any piece is handed out.
  EXPECT_EQ(ledger.handed_out(), 0u);
}

// offset + range past 2^64 would wrap to an end before the offset; such a range reaches the end of
// the item instead, and the steps stop there without wrapping either.
TEST_F(DataRoutinesTest, ARangePastTheEndOfTheSpaceReachesTheEndOfTheItem) {
  struct Case {
    ULONG64 offset;
    ULONG64 range;
    ULONG64 step;
    const char* pattern;
    NTSTATUS expected;
    ULONG64 position;
  } cases[] = {
      {2, ~ULONG64{0}, 1, "hi", STATUS_SUCCESS, 7},
      {2, ~ULONG64{0} - 1, 5, "hi", STATUS_SUCCESS, 7},
      {1, ~ULONG64{0}, ~ULONG64{0} - 1, "x", STATUS_NOT_FOUND, 0},
      {2, ~ULONG64{0}, 1, "hk", STATUS_FF_END_OF_DATA, 0},
  };
  // E.g. the second case tries 2, then 7 with step 5, and matches "hi" at 7. The last case: "hk"
  // matches nowhere, so the candidates run on to the item's end, and reading a byte past it gives
  // end-of-data.
  for (const Case& c : cases) {
    PieceLedger ledger;
    ItemRef item = letters(ledger);
    ULONG64 position = 0;
    EXPECT_EQ(ff_data_find(item.get(), c.offset, c.range, c.pattern, std::strlen(c.pattern), c.step, &position),
              c.expected)
        << c.pattern << " step " << c.step;
    EXPECT_EQ(position, c.position) << c.pattern << " step " << c.step;
  }
}

}  // namespace
}  // namespace trafficflt_testing
