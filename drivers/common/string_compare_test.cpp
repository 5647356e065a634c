/*
 * Checks the case-blind character comparison on a table of Latin and Cyrillic pairs, each in both
 * orders, along with its handling of null texts. It then checks the entry match routine on an
 * entry laid out as the routine expects. The cases cover exact bytes, other lengths, the entry's
 * own name field, a null key, a null result pointer and empty names.
 */
#include "common/string_compare.h"

#include <gtest/gtest.h>

#include <string_view>

#include "km/status.h"

namespace {

struct EqualCase {
  std::u16string_view text;
  std::u16string_view other;
  bool equal;
  const char* why;
};

// ß against SS differs in length, so it fails before any case rule applies. ß against S has equal
// lengths and must fail in the case table.
const EqualCase kEqualCases[] = {
    {u"", u"", true, "zero length is equal"},
    {u"Parameters", u"PARAMETERS", true, "Latin"},
    {u"МОСКВА", u"москва", true, "Cyrillic capitals and small letters"},
    {u"ЁЛКА", u"ёлка", true, "ё included"},
    {u"ЕЛКА", u"ёлка", false, "but е is not ё"},
    {u"STRASSE", u"straße", false, "ß is not SS: other lengths"},
    {u"ß", u"S", false, "nor S"},
    {u"abc", u"abd", false, "a different letter"},
    {u"abc", u"ab", false, "a different length"},
};

TEST(StringCompareTest, EqualNocase) {
  for (const EqualCase& c : kEqualCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(str_equal_nocase_w(c.text.data(), c.text.size(), c.other.data(), c.other.size()), c.equal);
    // Swapping the arguments must give the same answer.
    EXPECT_EQ(str_equal_nocase_w(c.other.data(), c.other.size(), c.text.data(), c.text.size()), c.equal);
  }
}

TEST(StringCompareTest, EqualNocaseWithNullTexts) {
  EXPECT_TRUE(str_equal_nocase_w(nullptr, 0, nullptr, 0));
  EXPECT_FALSE(str_equal_nocase_w(nullptr, 3, u"abc", 3));
  EXPECT_FALSE(str_equal_nocase_w(u"abc", 3, nullptr, 3));
}

// What the match routine expects of an entry: a hash-list link of two words, then the name.
struct NamedEntry {
  // Two pointer-sized words, matching kEntryNameOffset in the match routine.
  PVOID link[2];
  UNICODE_STRING name;
};

UNICODE_STRING counted_name(std::u16string_view text) {
  return {static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2), const_cast<PWCH>(text.data())};
}

TEST(StringCompareTest, MatchEntryUnicodeName) {
  NamedEntry entry{{nullptr, nullptr}, counted_name(u"eth0")};
  struct {
    UNICODE_STRING key;
    bool expected;
    const char* why;
  } cases[] = {
      {counted_name(u"eth0"), true, "same length and bytes"},
      {counted_name(u"ETH0"), false, "bytes compare exactly"},
      {counted_name(u"eth"), false, "a shorter key"},
      {counted_name(u"eth00"), false, "a longer key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Preset to the opposite of the expected value so the test can see the routine write it.
    BOOLEAN matched = !c.expected;
    EXPECT_EQ(MatchEntryUnicodeName(&entry, &c.key, &matched), STATUS_SUCCESS);
    EXPECT_EQ(matched, c.expected);
  }
  BOOLEAN matched = FALSE;
  // Passing the entry's own name field hits the pointer-equality case.
  EXPECT_EQ(MatchEntryUnicodeName(&entry, &entry.name, &matched), STATUS_SUCCESS);
  EXPECT_TRUE(matched) << "the entry's own field";
  matched = TRUE;
  EXPECT_EQ(MatchEntryUnicodeName(&entry, nullptr, &matched), STATUS_SUCCESS);
  EXPECT_FALSE(matched) << "no key matches nothing else";
  EXPECT_EQ(MatchEntryUnicodeName(&entry, &entry.name, nullptr), STATUS_INVALID_PARAMETER);
}

TEST(StringCompareTest, MatchEntryUnicodeNameOfEmptyNames) {
  // Both names have Length 0 and null buffers. The lengths agree and zero bytes are compared, so
  // they match.
  NamedEntry entry{{nullptr, nullptr}, {0, 0, nullptr}};
  UNICODE_STRING empty{0, 0, nullptr};
  BOOLEAN matched = FALSE;
  EXPECT_EQ(MatchEntryUnicodeName(&entry, &empty, &matched), STATUS_SUCCESS);
  EXPECT_TRUE(matched);
}

}  // namespace
