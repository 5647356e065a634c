/*
 * Checks the text helpers against fixed tables and whole-range sweeps. Well-formed UTF-8 must
 * convert both ways and pass validation. Malformed UTF-8 must decode to one replacement per
 * maximal subpart, and unpaired UTF-16 surrogates must become U+FFFD. Case folding, lowering and
 * no-case comparison must agree with one another for every UTF-16 unit. Each parameterized row
 * carries a `why` string that is streamed into the failure message, so a failing row names itself;
 * the last tests pin the line splitter for UTF-16LE files and the braced GUID text.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "base_test_support.h"

namespace platform {
namespace {

using testing_support::PrintTo;

// One row serves both directions: the UTF-8 bytes and the UTF-16 units they must equal. `utf8` is
// a std::string, so embedded NULs and raw high bytes keep their full length.
struct Utf8Case {
  std::string utf8;
  std::u16string utf16;
  const char* why;
};

class WellFormedUtf8 : public ::testing::TestWithParam<Utf8Case> {};

// Each well-formed row must survive both conversions exactly, so a lossy step in either direction
// shows up as a mismatch against the other column.
TEST_P(WellFormedUtf8, ConvertsBothWays) {
  const Utf8Case& c = GetParam();
  EXPECT_EQ(to_utf16(c.utf8), c.utf16) << c.why;
  EXPECT_EQ(to_utf8(c.utf16), c.utf8) << c.why;
  EXPECT_TRUE(is_valid_utf8(c.utf8)) << c.why;
  EXPECT_TRUE(is_valid_utf16(c.utf16)) << c.why;
}

// The rows sit on the edges that the decoder's lead-byte ranges draw: the largest value of each
// length and the smallest of the next, the units on either side of the surrogate block, and the
// first and last supplementary values, which need a surrogate pair.
INSTANTIATE_TEST_SUITE_P(
    Text, WellFormedUtf8,
    ::testing::Values(Utf8Case{"", u"", "empty"}, Utf8Case{"Services", u"Services", "ASCII"},
                      Utf8Case{std::string("a\0b", 3), std::u16string(u"a\0b", 3), "NUL is an ordinary unit"},
                      Utf8Case{"\xC3\xA9", u"\u00E9", "two bytes: e acute"},
                      Utf8Case{"\xDF\xBF", u"\u07FF", "largest two-byte"},
                      Utf8Case{"\xE0\xA0\x80", u"\u0800", "smallest three-byte"},
                      Utf8Case{"\xE2\x82\xAC", u"\u20AC", "three bytes: euro"},
                      Utf8Case{"\xED\x9F\xBF", u"\uD7FF", "just below the surrogates"},
                      Utf8Case{"\xEE\x80\x80", u"\uE000", "just above the surrogates"},
                      Utf8Case{"\xEF\xBF\xBF", u"\uFFFF", "largest BMP"},
                      Utf8Case{"\xF0\x90\x80\x80", u"\U00010000", "smallest supplementary: a surrogate pair"},
                      Utf8Case{"\xF0\x9F\x98\x80", u"\U0001F600", "emoji: D83D DE00"},
                      Utf8Case{"\xF4\x8F\xBF\xBF", u"\U0010FFFF", "largest code point"}));

class MalformedUtf8 : public ::testing::TestWithParam<Utf8Case> {};

// Only the forward direction is checked, because the replacements cannot turn back into the bytes
// they stand for.
TEST_P(MalformedUtf8, BecomesOneReplacementPerMaximalSubpart) {
  const Utf8Case& c = GetParam();
  EXPECT_EQ(to_utf16(c.utf8), c.utf16) << c.why;
  EXPECT_FALSE(is_valid_utf8(c.utf8)) << c.why;
}

// Replacement counts follow how far the decoder got before failing. For E0 80 AF, E0 allows only
// A0..BF next, so 80 stops it after one byte; 80 and AF are then lone continuations, giving three
// U+FFFD. For the truncated E2 82, both bytes are consumed before the end is hit, giving one. For
// F4 90, 90 lies above F4's limit of 8F, so four replacements follow.
INSTANTIATE_TEST_SUITE_P(
    Text, MalformedUtf8,
    ::testing::Values(Utf8Case{"\x80", u"\uFFFD", "lone continuation byte"},
                      Utf8Case{"a\xBF"
                               "b",
                               u"a\uFFFDb", "continuation between letters"},
                      Utf8Case{"\xC0\xAF", u"\uFFFD\uFFFD", "overlong '/': C0 is never a lead"},
                      Utf8Case{"\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD", "overlong three-byte"},
                      Utf8Case{"\xF0\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", "overlong four-byte"},
                      Utf8Case{"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", "encoded high surrogate"},
                      Utf8Case{"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", "above U+10FFFF"},
                      Utf8Case{"\xF5\x80", u"\uFFFD\uFFFD", "F5 is never a lead"},
                      Utf8Case{"\xFF", u"\uFFFD", "FF is never a lead"},
                      Utf8Case{"\xE2\x82", u"\uFFFD", "truncated at the end: one replacement"},
                      Utf8Case{"\xE2\x82x", u"\uFFFDx", "truncated before ASCII, which survives"},
                      Utf8Case{"\xF0\x9F\x98", u"\uFFFD", "truncated four-byte"},
                      Utf8Case{"\xC3\xC3\xA9", u"\uFFFD\u00E9", "a lead interrupted by another lead"}));

struct Utf16ToUtf8Case {
  std::u16string utf16;
  std::string utf8;
  const char* why;
};

class UnpairedSurrogates : public ::testing::TestWithParam<Utf16ToUtf8Case> {};

TEST_P(UnpairedSurrogates, BecomeReplacementCharacters) {
  const Utf16ToUtf8Case& c = GetParam();
  EXPECT_EQ(to_utf8(c.utf16), c.utf8) << c.why;
  EXPECT_FALSE(is_valid_utf16(c.utf16)) << c.why;
}

// A high surrogate pairs only with a low one right after it. In D83D D83D DE00, the first D83D
// finds another high next and becomes U+FFFD, and the second pairs normally.
INSTANTIATE_TEST_SUITE_P(
    Text, UnpairedSurrogates,
    ::testing::Values(Utf16ToUtf8Case{std::u16string{0xD83D}, "\xEF\xBF\xBD", "high surrogate at the end"},
                      Utf16ToUtf8Case{std::u16string{0xDE00, u'a'},
                                      "\xEF\xBF\xBD"
                                      "a",
                                      "lone low surrogate"},
                      Utf16ToUtf8Case{std::u16string{0xDE00, 0xD83D}, "\xEF\xBF\xBD\xEF\xBF\xBD",
                                      "a pair in the wrong order is two strays"},
                      Utf16ToUtf8Case{std::u16string{0xD83D, 0xD83D, 0xDE00}, "\xEF\xBF\xBD\xF0\x9F\x98\x80",
                                      "a stray high before a good pair"}));

// Sweeps every scalar value from U+0000 to U+10FFFF through UTF-8 and back, skipping the surrogate
// block, which holds no scalar values. ASSERT stops at the first failure, so one bug cannot flood
// the output with a million messages.
TEST(Text, EveryScalarValueSurvivesTheRoundTrip) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::u16string utf16;
    if (c < 0x10000) {
      utf16 = std::u16string(1, static_cast<char16_t>(c));
    } else {
      // This is the same split the converter uses. U+1F600 gives offset F600, so the high unit is
      // D800 + 3D = D83D and the low unit is DC00 + 200 = DE00.
      utf16 = {static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)),
               static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF))};
    }
    ASSERT_EQ(to_utf16(to_utf8(utf16)), utf16) << "U+" << std::hex << static_cast<std::uint32_t>(c);
  }
}

struct FoldCase {
  char16_t in;
  char16_t folded;
  const char* why;
};

class FoldsLikeWindows : public ::testing::TestWithParam<FoldCase> {};

TEST_P(FoldsLikeWindows, UpperCases) {
  EXPECT_EQ(static_cast<int>(fold_case(GetParam().in)), static_cast<int>(GetParam().folded)) << GetParam().why;
}

// Pair rows check parity within a range. U+013A is one past its range start U+0139, an odd offset,
// so it folds down to U+0139. U+0101 is one past U+0100 and folds the same way, while the start
// itself stays.
INSTANTIATE_TEST_SUITE_P(
    Text, FoldsLikeWindows,
    ::testing::Values(FoldCase{u'a', u'A', "ASCII"}, FoldCase{u'z', u'Z', "ASCII end"},
                      FoldCase{u'A', u'A', "already upper"}, FoldCase{u'_', u'_', "not a letter"},
                      FoldCase{u'\u00E9', u'\u00C9', "Latin-1 e acute"}, FoldCase{u'\u00FE', u'\u00DE', "thorn"},
                      FoldCase{u'\u00F7', u'\u00F7', "division sign sits among the letters"},
                      FoldCase{u'\u00DF', u'\u00DF', "sharp s has no one-unit capital"},
                      FoldCase{u'\u00FF', u'\u0178', "y diaeresis folds into Extended-A"},
                      FoldCase{u'\u0101', u'\u0100', "a macron: even upper, odd lower"},
                      FoldCase{u'\u0100', u'\u0100', "A macron stays"},
                      FoldCase{u'\u013A', u'\u0139', "l acute: odd upper, even lower"},
                      FoldCase{u'\u017E', u'\u017D', "z caron"}, FoldCase{u'\u0131', u'\u0131', "dotless i stays"},
                      FoldCase{u'\u03B1', u'\u0391', "alpha"}, FoldCase{u'\u03C2', u'\u03A3', "final sigma"},
                      FoldCase{u'\u03C3', u'\u03A3', "sigma"}, FoldCase{u'\u03CE', u'\u038F', "omega with tonos"},
                      FoldCase{u'\u0436', u'\u0416', "zhe"}, FoldCase{u'\u0451', u'\u0401', "yo"},
                      FoldCase{u'\u4E2D', u'\u4E2D', "CJK has no case"}));

// Every unit's folded form must fold to itself, so folding text a second time changes nothing.
TEST(Text, FoldingIsIdempotentForEveryUnit) {
  for (std::uint32_t c = 0; c <= 0xFFFF; ++c) {
    const char16_t folded = fold_case(static_cast<char16_t>(c));
    ASSERT_EQ(fold_case(folded), folded) << std::hex << c;
  }
}

// lower_case picks the highest unit that folds to each capital, because its table is filled from
// U+FFFF downward and keeps the first assignment. That is why U+03A3 lowers to U+03C3 rather than
// U+03C2.
TEST(Text, LowerCaseAgreesWithFoldingForEveryUnit) {
  for (std::uint32_t c = 0; c <= 0xFFFF; ++c) {
    const auto unit = static_cast<char16_t>(c);
    ASSERT_EQ(fold_case(lower_case(unit)), fold_case(unit)) << std::hex << c;
    ASSERT_EQ(lower_case(fold_case(unit)), lower_case(unit)) << std::hex << c;
  }
  EXPECT_EQ(lower_case(u'\u03A3'), u'\u03C3') << "sigma, not final sigma, is the lower case";
  EXPECT_EQ(lower_case(u'\u0178'), u'\u00FF');
  EXPECT_EQ(lower_case(u'Q'), u'q');
}

struct CompareCase {
  std::u16string a;
  std::u16string b;
  int sign;
  const char* why;
};

class ComparesNoCase : public ::testing::TestWithParam<CompareCase> {};

TEST_P(ComparesNoCase, OrdersByFoldedUnits) {
  const CompareCase& c = GetParam();
  const int result = compare_nocase(c.a, c.b);
  // Results are reduced to their sign before comparing, and the reversed call must give the
  // opposite sign. The test therefore does not depend on the magnitude returned.
  EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.why;
  const int reverse = compare_nocase(c.b, c.a);
  EXPECT_EQ((reverse > 0) - (reverse < 0), -c.sign) << c.why;
  EXPECT_EQ(equal_nocase(c.a, c.b), c.sign == 0) << c.why;
}

// Order is by folded units: 'a' folds to 0x41, which is below '_' at 0x5F, hence -1. For the
// sharp-s row, U+00DF has no fold and meets 'S' (0x53) at the fifth unit, so the shorter string
// sorts after.
INSTANTIATE_TEST_SUITE_P(Text, ComparesNoCase,
                         ::testing::Values(CompareCase{u"Parameters", u"PARAMETERS", 0, "ASCII case"},
                                           CompareCase{u"\u00C9t\u00E9", u"\u00E9T\u00C9", 0, "Latin-1 case"},
                                           CompareCase{u"\u0416", u"\u0436", 0, "Cyrillic case"},
                                           CompareCase{u"a", u"B", -1, "case does not decide the order"},
                                           CompareCase{u"a", u"_", -1, "upper-casing: 'A' (41) sorts before '_' (5F)"},
                                           CompareCase{u"ab", u"A", 1, "a prefix sorts first"},
                                           CompareCase{u"", u"", 0, "empty"},
                                           CompareCase{u"stra\u00DFe", u"STRASSE", 1, "no multi-unit folding"}));

// Data1 to Data3 are stored little-endian and printed most significant first; Data4 as it lies.
TEST(Text, SplitsAWindowsTextFileIntoItsWholeLines) {
  using namespace std::string_literals;
  // Line ends are CR and LF as little-endian units, and E9 00 is U+00E9, which becomes C3 A9 in
  // the UTF-8 result. The trailing "c" has no CRLF after it and is dropped, because only lines
  // ended by CRLF are returned.
  const std::string bytes = "a\0\r\0\n\0"s + "\xE9\0\r\0\n\0"s + "\r\0\n\0"s + "c\0"s;
  EXPECT_EQ(utf16le_lines(bytes), (std::vector<std::string>{"a", "\xC3\xA9", ""}));
  EXPECT_EQ(utf16le_lines(bytes, true), (std::vector<std::string>{"a\r\n", "\xC3\xA9\r\n", "\r\n"}));
  EXPECT_TRUE(utf16le_lines("").empty());
  EXPECT_TRUE(utf16le_lines("x\0\r"s).empty());  // an odd byte and no line end
}

// Stored bytes map to text through a fixed order: the first four print reversed, each of the next
// two pairs prints reversed, and the last eight print as stored. Each byte becomes two digits, in
// upper case unless kLower is asked for.
TEST(GuidText, PrintsTheRegistryFormInEitherCase) {
  const std::uint8_t bytes[16] = {0x72, 0xE9, 0x36, 0x4D, 0x25, 0xE3, 0xCE, 0x11,
                                  0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18};
  EXPECT_EQ(guid_text(std::span<const std::uint8_t, 16>(bytes)), "{4D36E972-E325-11CE-BFC1-08002BE10318}");
  EXPECT_EQ(guid_text(std::span<const std::uint8_t, 16>(bytes), GuidCase::kLower),
            "{4d36e972-e325-11ce-bfc1-08002be10318}");
  // Record has the Data1..Data4 shape. Its expected text shows each integer field most significant
  // first and the byte array in order.
  struct Record {
    std::uint32_t data1;
    std::uint16_t data2, data3;
    std::uint8_t data4[8];
  };
  const Record record = {0x15a420ab, 0x9b23, 0x42b1, {0xa8, 0xc6, 0xa0, 0x47, 0xd6, 0xa6, 0xf6, 0xc5}};
  EXPECT_EQ(guid_text(record), "{15A420AB-9B23-42B1-A8C6-A047D6A6F6C5}");
}

}  // namespace
}  // namespace platform
