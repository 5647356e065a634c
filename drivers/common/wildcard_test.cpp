/*
 * Checks the bounded wildcard matchers against fixed cases and against reference_match, a
 * recursive matcher that tries every suffix at each star. match_w and match_a pass a case option
 * holding g_CaseTableUnicode or g_CaseTable1251, and reference_w and reference_a fold through the
 * same tables, so both sides compare characters alike. The kCases rows run through the wide,
 * flag-taking and little-endian entry points. Other tests cover null inputs, a missing option or
 * table, code page 1251, every short string over small alphabets, and many stars.
 */
#include "common/wildcard.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

// The matcher as the system first described it: at a star, try the rest of the pattern against
// every remaining suffix of the text, longest first. Exponential in the number of stars, so only
// for small cases, where its results are what the bounded matcher must reproduce.
template <typename Char, typename Equal>
bool reference_match(std::basic_string_view<Char> text, std::basic_string_view<Char> pattern, Equal equal) {
  // An empty pattern matches only an empty text. This also ends each recursion whose star was the
  // pattern's last unit, where pattern.substr(p + 1) is empty.
  if (pattern.empty()) return text.empty();
  size_t t = 0;
  size_t p = 0;
  for (;;) {
    // With the text used up, whatever is left of the pattern must be stars: "" against "**" gives
    // true, "" against "*a" gives false.
    if (t == text.size()) {
      for (; p < pattern.size(); ++p) {
        if (pattern[p] != Char('*')) return false;
      }
      return true;
    }
    if (p == pattern.size()) return false;
    if (pattern[p] == Char('*')) {
      // from reaches text.size(), so a star may take the rest of the text and leave the empty
      // suffix. That is what lets "a*" match "abc".
      for (size_t from = t; from <= text.size(); ++from) {
        if (reference_match(text.substr(from), pattern.substr(p + 1), equal)) return true;
      }
      return false;
    }
    // Only pattern units act as wildcards, so a "?" or "*" in the text is compared like any other
    // character.
    if (!(pattern[p] == Char('?') || equal(text[t], pattern[p]))) return false;
    ++t;
    ++p;
  }
}

bool reference_w(std::u16string_view text, std::u16string_view pattern, bool case_insensitive) {
  // Folds through the table match_w uses, and only when case_insensitive is set, so reference and
  // matcher compare characters identically.
  return reference_match(text, pattern, [case_insensitive](char16_t a, char16_t b) {
    return a == b || (case_insensitive && case_table_equal_w(&g_CaseTableUnicode, a, b));
  });
}

bool reference_a(std::string_view text, std::string_view pattern, bool case_insensitive) {
  return reference_match(text, pattern, [case_insensitive](char a, char b) {
    return a == b || (case_insensitive && case_table_equal_a(&g_CaseTable1251, a, b));
  });
}

bool match_w(std::u16string_view text, std::u16string_view pattern, bool case_insensitive) {
  StrCaseOptionW option{static_cast<BOOLEAN>(case_insensitive), &g_CaseTableUnicode};
  return str_wildcard_match_w(text.data(), text.size(), pattern.data(), pattern.size(), &option);
}

bool match_a(std::string_view text, std::string_view pattern, bool case_insensitive) {
  StrCaseOptionA option{static_cast<BOOLEAN>(case_insensitive), &g_CaseTable1251};
  return str_wildcard_match_a(text.data(), text.size(), pattern.data(), pattern.size(), &option);
}

struct WildcardCase {
  std::u16string_view text;
  std::u16string_view pattern;
  bool case_insensitive;
  bool expected;
  const char* why;
};

// Each row must hold for every wide entry point and for the reference. "ß" against "SS" fails
// whatever the table says, since one text unit cannot cover two pattern units without a star.
const WildcardCase kCases[] = {
    {u"abc", u"a*", false, true, "a star takes the rest"},
    {u"abc", u"*c", false, true, "a leading star takes the front"},
    {u"abc", u"a?c", false, true, "? takes exactly one character"},
    {u"abc", u"*", false, true, "a lone star takes everything"},
    {u"ab", u"a?c", false, false, "? needs a character to take"},
    {u"", u"", false, true, "empty matches empty"},
    {u"", u"*", false, true, "a star takes nothing"},
    {u"", u"?", false, false, "? never matches nothing"},
    {u"a", u"", false, false, "an empty pattern matches only an empty text"},
    {u"", u"**", false, true, "when the text is used up, stars alone may remain"},
    {u"", u"*a", false, false, "a character after the star needs text"},
    {u"abc", u"ab", false, false, "the pattern used up first fails"},
    {u"ab", u"abc", false, false, "the text used up with a character left fails"},
    {u"abc", u"abc*", false, true, "a trailing star takes nothing"},
    {u"abcbc", u"*bc", false, true, "the star must leave the last bc"},
    {u"abcbd", u"a*bc*d", false, true, "stars take different runs"},
    {u"ab*", u"ab?", false, true, "a star in the text is a character"},
    {u"?", u"a", false, false, "a question mark in the text is only itself"},
    {u"ABC", u"abc", false, false, "case counts unless asked not to"},
    {u"ABC", u"abc", true, true, "small letters of the pattern meet capitals"},
    {u"abc", u"ABC", true, true, "capitals of the pattern meet small letters"},
    {u"aBc.EXE", u"*.exe", true, true, "the usual file pattern"},
    {u"ПРИВЕТ", u"пр*т", true, true, "Cyrillic capitals meet small letters"},
    {u"ЁЖ", u"ёж", true, true, "ё maps to Ё, outside the block of the others"},
    {u"Ё", u"е", true, false, "ё and е stay different letters"},
    {u"@", u"`", true, false, "characters beside the ranges stay themselves"},
    {u"[", u"{", true, false, "so do the brackets beside them"},
    {u"ß", u"SS", true, false, "ß lies outside the table"},
};

TEST(WildcardTest, Cases) {
  for (const WildcardCase& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(match_w(c.text, c.pattern, c.case_insensitive), c.expected);
    EXPECT_EQ(reference_w(c.text, c.pattern, c.case_insensitive), c.expected) << "the reference agrees";
    // Flag 0 leaves the option's case_insensitive false, so str_wildcard_match_ex_w compares units
    // exactly, as match_w does with false.
    ULONG flags = c.case_insensitive ? STR_WILDCARD_CASE_INSENSITIVE : 0;
    EXPECT_EQ(str_wildcard_match_ex_w(c.text.data(), c.text.size(), c.pattern.data(), c.pattern.size(), flags),
              c.expected);
  }
}

// The little-endian form reads text and pattern from any byte: each case once more, both placed at
// odd addresses.
TEST(WildcardTest, UnalignedLittleEndianFormAgrees) {
  for (const WildcardCase& c : kCases) {
    SCOPED_TRACE(c.why);
    // Each vector starts with one padding byte, so the units passed at data() + 1 begin one byte
    // past the vector's storage.
    std::vector<UCHAR> text(1), pattern(1);
    // Low byte first, the order read_le16 reassembles. The lengths passed stay counted in units,
    // not bytes, because the matcher multiplies each index by sizeof(WCHAR).
    for (char16_t unit : c.text) text.insert(text.end(), {static_cast<UCHAR>(unit), static_cast<UCHAR>(unit >> 8)});
    for (char16_t unit : c.pattern) {
      pattern.insert(pattern.end(), {static_cast<UCHAR>(unit), static_cast<UCHAR>(unit >> 8)});
    }
    StrCaseOptionW option{static_cast<BOOLEAN>(c.case_insensitive), &g_CaseTableUnicode};
    EXPECT_EQ(str_wildcard_match_le16(text.data() + 1, c.text.size(), pattern.data() + 1, c.pattern.size(), &option),
              c.expected);
  }
  // Null text and pattern count as empty whatever lengths come with them, and empty matches empty;
  // a null option means exact comparison.
  EXPECT_TRUE(str_wildcard_match_le16(nullptr, 3, nullptr, 2, nullptr));
}

TEST(WildcardTest, NullTextOrPatternIsEmpty) {
  EXPECT_TRUE(str_wildcard_match_ex_w(nullptr, 5, nullptr, 7, 0));
  EXPECT_TRUE(str_wildcard_match_ex_w(nullptr, 5, u"*", 1, 0));
  EXPECT_FALSE(str_wildcard_match_ex_w(nullptr, 5, u"?", 1, 0));
  EXPECT_FALSE(str_wildcard_match_ex_w(u"a", 1, nullptr, 3, 0));
  EXPECT_TRUE(str_wildcard_match_w(nullptr, 4, u"*", 1, nullptr));
  EXPECT_TRUE(str_wildcard_match_a(nullptr, 4, "**", 2, nullptr));
}

TEST(WildcardTest, WithoutOptionOrTableCaseCounts) {
  EXPECT_FALSE(str_wildcard_match_w(u"A", 1, u"a", 1, nullptr));
  // Case-insensitivity without a table falls back to exact comparison, because the table is
  // checked for null before any lookup.
  StrCaseOptionW no_table{TRUE, nullptr};
  EXPECT_FALSE(str_wildcard_match_w(u"A", 1, u"a", 1, &no_table));
  EXPECT_TRUE(str_wildcard_match_w(u"a", 1, u"a", 1, &no_table));
}

TEST(WildcardTest, CodePage1251) {
  // Code page 1251: а = 0xE0, А = 0xC0, я = 0xFF, Я = 0xDF, ё = 0xB8, Ё = 0xA8, е = 0xE5.
  EXPECT_TRUE(match_a("\xC0\xDF", "\xE0\xFF", true));
  EXPECT_TRUE(match_a("\xA8*", "\xB8\x2A", true));
  EXPECT_FALSE(match_a("\xA8", "\xE5", true));
  EXPECT_FALSE(match_a("\xC0", "\xE0", false));
  EXPECT_TRUE(match_a("FILE.TXT", "*.txt", true));
  EXPECT_FALSE(match_a("\xDF", "\xBF", true)) << "0xBF lies outside every range";
}

// Every text of up to 4 characters and every pattern of up to 5 over small alphabets, both ways
// of comparing case: the bounded matcher gives exactly the reference's answer.
template <typename Char, typename Match, typename Reference>
void compare_exhaustively(std::basic_string_view<Char> text_alphabet, std::basic_string_view<Char> pattern_alphabet,
                          Match match, Reference reference) {
  // Builds every string over alphabet up to max_length, one length at a time: strings in [begin,
  // end) have the previous length, and each gets every alphabet character appended. With 4
  // characters and length 4 that is 1 + 4 + 16 + 64 + 256 = 341 texts; with 5 characters and
  // length 5 it is 3906 patterns.
  auto all_strings = [](std::basic_string_view<Char> alphabet, size_t max_length) {
    std::vector<std::basic_string<Char>> strings{{}};
    for (size_t begin = 0, length = 1; length <= max_length; ++length) {
      // end is taken before the inner loop appends, so new strings are extended only on the next
      // pass. strings[i] is indexed afresh each time because push_back may move the elements.
      size_t end = strings.size();
      for (size_t i = begin; i < end; ++i) {
        for (Char c : alphabet) strings.push_back(strings[i] + c);
      }
      begin = end;
    }
    return strings;
  };
  auto texts = all_strings(text_alphabet, 4);
  auto patterns = all_strings(pattern_alphabet, 5);
  size_t mismatches = 0;
  // 341 × 3906 pairs in each mode makes 2,663,892 calls to each matcher per test.
  for (bool case_insensitive : {false, true}) {
    for (const auto& pattern : patterns) {
      for (const auto& text : texts) {
        bool expected = reference(text, pattern, case_insensitive);
        // Every mismatch is counted, since ++mismatches runs whenever the answers differ, but only
        // the first five are reported, keeping the log short.
        if (match(text, pattern, case_insensitive) != expected && ++mismatches <= 5) {
          ADD_FAILURE() << "text of " << text.size() << " and pattern of " << pattern.size()
                        << " characters (case-insensitive " << case_insensitive << "): expected " << expected;
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

TEST(WildcardTest, AgreesWithTheReferenceOnEverySmallCaseW) {
  // The text alphabet holds "?" to show that text units are never wildcards, and "a" with "A" to
  // exercise folding; only the pattern alphabet adds "*".
  compare_exhaustively<char16_t>(u"aAb?", u"aAb?*", match_w, reference_w);
}

TEST(WildcardTest, AgreesWithTheReferenceOnEverySmallCaseA) {
  compare_exhaustively<char>("a\xC0\xE0*", "A\xE0\xB8?*", match_a, reference_a);
}

TEST(WildcardTest, ManyStarsAgainstALongTextFinishPromptly) {
  // The suffix-trying matcher would explore on the order of C(200, 30) ways to place these stars
  // before giving up; the bounded one does at most 200 × 61 steps.
  std::u16string text(200, u'a');
  std::u16string pattern;
  for (int i = 0; i < 30; ++i) pattern += u"*a";
  pattern += u"b";
  EXPECT_FALSE(match_w(text, pattern, false));
  EXPECT_FALSE(match_w(text, pattern, true));
  // Ending in "a" instead asks for 31 a's in order, which 200 a's supply.
  pattern.back() = u'a';
  EXPECT_TRUE(match_w(text, pattern, false));
  std::string narrow_text(200, 'a');
  std::string narrow_pattern;
  for (int i = 0; i < 30; ++i) narrow_pattern += "*a";
  narrow_pattern += "b";
  EXPECT_FALSE(match_a(narrow_text, narrow_pattern, true));
}

}  // namespace
