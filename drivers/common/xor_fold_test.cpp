/*
 * Checks mem_xor_fold64 against hand-computed values: whole words read little-endian, tails of one
 * to seven bytes set in the top of a word, equal words cancelling, and a buffer starting at an odd
 * address.
 */
#include "common/xor_fold.h"

#include <gtest/gtest.h>

namespace {

struct FoldCase {
  const char* bytes;
  SIZE_T length;
  ULONG64 expected;
  const char* why;
};

const FoldCase kFoldCases[] = {
    {"", 0, 0, "nothing to fold"},
    {"abc", 3, 0x6362610000000000, "trailing bytes land in the top of the word, lowest first: 00 00 00 00 00 61 62 63"},
    {"a", 1, 0x6100000000000000, "one trailing byte is the top byte"},
    {"abcdefg", 7, 0x6766656463626100, "seven trailing bytes leave the lowest byte zero"},
    {"abcdefgh", 8, 0x6867666564636261, "a whole word is read little-endian"},
    {"abcdefghabcdefgh", 16, 0, "equal words cancel"},
    {"abcdefghab", 10, 0x6867666564636261 ^ 0x6261000000000000, "a word and a two-byte tail"},
};

TEST(XorFoldTest, Cases) {
  for (const FoldCase& c : kFoldCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(mem_xor_fold64(c.bytes, c.length), c.expected);
  }
}

TEST(XorFoldTest, UnalignedBuffer) {
  alignas(8) const char bytes[] = "xabcdefghabc";
  // Eleven bytes: one word "abcdefgh" and the tail "abc", folded together.
  EXPECT_EQ(mem_xor_fold64(bytes + 1, 11), 0x6867666564636261 ^ 0x6362610000000000);
}

}  // namespace
