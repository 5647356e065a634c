/*
 * Checks the case tables against expectations written apart from them. Pair tables drive
 * case_table_equal_w and case_table_equal_a, each in both argument orders. Two exhaustive loops
 * cover every pair of bytes in the upper half of code page 1251 and every byte from 0 to 0xFF for
 * upper- and lower-casing. The loops rebuild the expected mapping by arithmetic, 32 down for small
 * letters and 0xB8 to 0xA8, so a changed range fails on a named byte.
 */
#include "common/case_tables.h"

#include <gtest/gtest.h>

namespace {

struct PairCase {
  char16_t first;
  char16_t second;
  bool equal;
  const char* why;
};

const PairCase kUnicodePairs[] = {
    {u'a', u'A', true, "Latin small letter and capital"},
    {u'Z', u'z', true, "either side may be the small letter"},
    {u'z', u'z', true, "equal characters"},
    {u'а', u'А', true, "Cyrillic а, first of the block"},
    {u'я', u'Я', true, "Cyrillic я, last of the block"},
    {u'ё', u'Ё', true, "ё maps 80 down to Ё"},
    {u'ё', u'е', false, "ё is not е"},
    {u'Ё', u'Е', false, "nor is Ё Е"},
    {u'ѐ', u'Ѐ', false, "other letters of the Cyrillic supplement stay apart"},
    {u'@', u'`', false, "the neighbours of the Latin range stay themselves"},
    {u'{', u'[', false, "on both sides"},
    {u'é', u'É', false, "Latin-1 letters are outside the table"},
    {u'ß', u'S', false, "ß is outside the table"},
    {u'1', u'2', false, "two characters outside every range"},
};

TEST(CaseTablesTest, UnicodeTable) {
  for (const PairCase& c : kUnicodePairs) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(case_table_equal_w(&g_CaseTableUnicode, c.first, c.second), c.equal);
    // Equality maps both sides through the table, so it must give the same answer whichever side
    // holds the small letter.
    EXPECT_EQ(case_table_equal_w(&g_CaseTableUnicode, c.second, c.first), c.equal);
  }
}

// Unsigned bytes let the table write values such as 0xE0 plainly; they become CHAR only at the
// call.
struct BytePairCase {
  unsigned char first;
  unsigned char second;
  bool equal;
  const char* why;
};

const BytePairCase kCp1251Pairs[] = {
    {0x61, 0x41, true, "a and A"},
    {0x7A, 0x5A, true, "z and Z"},
    {0xE0, 0xC0, true, "а and А"},
    {0xFF, 0xDF, true, "я and Я"},
    {0xB8, 0xA8, true, "ё and Ё"},
    {0xB8, 0xE5, false, "ё is not е"},
    {0xBF, 0xAF, false, "ї lies outside the table"},
    {0x60, 0x40, false, "` and @ stay themselves"},
    {0xDF, 0xBF, false, "Я and ї: a capital maps to nothing"},
};

TEST(CaseTablesTest, CodePage1251Table) {
  for (const BytePairCase& c : kCp1251Pairs) {
    SCOPED_TRACE(c.why);
    // Where CHAR is signed, bytes from 0x80 up become negative here. case_table_equal_a compares
    // them as signed char, matching how the ranges are stored.
    auto first = static_cast<CHAR>(c.first);
    auto second = static_cast<CHAR>(c.second);
    EXPECT_EQ(case_table_equal_a(&g_CaseTable1251, first, second), c.equal);
    EXPECT_EQ(case_table_equal_a(&g_CaseTable1251, second, first), c.equal);
  }
}

TEST(CaseTablesTest, EveryPairOfTheUpperHalfComparesAsTheRangesSay) {
  // Only the upper half is looped, so 'a'-'z' needs no case. Example: fold(0xFF) is 0xDF, equal to
  // fold(0xDF), so я and Я compare equal; fold(0xBF) stays 0xBF, so ї matches only itself.
  auto fold = [](int byte) { return byte >= 0xE0 ? byte - 32 : byte == 0xB8 ? 0xA8 : byte; };
  for (int byte = 0x80; byte <= 0xFF; ++byte) {
    for (int other = 0x80; other <= 0xFF; ++other) {
      // ASSERT stops at the first mismatch and prints the pair in hex, instead of repeating the
      // failure across the 16384 pairs.
      ASSERT_EQ(case_table_equal_a(&g_CaseTable1251, static_cast<CHAR>(byte), static_cast<CHAR>(other)),
                fold(byte) == fold(other))
          << std::hex << byte << " against " << other;
    }
  }
}

// Upper-casing maps 'a'-'z' and 0xE0-0xFF down by 32 and 0xB8 down by 16; lower-casing maps their
// capitals back; every other byte stays, in both directions.
TEST(CaseTablesTest, EveryByteMapsToItsCapitalAndBackAsTheRangesSay) {
  for (int byte = 0; byte <= 0xFF; ++byte) {
    // The range 0xE0-0xFF stands for the small letters; 0xB8, the lone small letter, is handled
    // apart in the next lines.
    const bool small = (byte >= 'a' && byte <= 'z') || byte >= 0xE0;
    const bool capital = (byte >= 'A' && byte <= 'Z') || (byte >= 0xC0 && byte <= 0xDF);
    const int upper = small ? byte - 32 : byte == 0xB8 ? 0xA8 : byte;
    // Example: 0xC0 lowers to 0xE0, 0xA8 lowers to 0xB8, and 0xBF stays 0xBF.
    const int lower = capital ? byte + 32 : byte == 0xA8 ? 0xB8 : byte;
    const auto character = static_cast<CHAR>(byte);
    // Casting to UCHAR compares the result as 0 to 255, matching the int expectations.
    ASSERT_EQ(static_cast<UCHAR>(case_table_upper_a(&g_CaseTable1251, character)), upper) << std::hex << byte;
    ASSERT_EQ(static_cast<UCHAR>(case_table_lower_a(&g_CaseTable1251, character)), lower) << std::hex << byte;
  }
}

}  // namespace
