// Wildcard matching in time bounded by text length × pattern length.
//
// The pattern is a chain of segments separated by stars; each segment is a run of single-character
// tests ("?" or a character), and whether a segment matches at a position depends only on the
// characters it covers there. So placing every segment at the earliest position where it matches
// is never worse than any other placement: it leaves the most text for the segments after it. The
// walk below does exactly that. It advances text and pattern together; at a star it records where
// the star stands and where the text was; on a mismatch it lets the latest star swallow one more
// character and retries the segment after that star. Earlier stars never need to be revisited,
// because the latest star can swallow whatever they would have. Each retry moves the recorded text
// position forward, so there are at most text length retries of at most pattern length steps.
//
// Results are those of trying, at every star, each remaining suffix of the text for the rest of
// the pattern: equal characters or "?" advance both; unequal characters match only when the
// option is case-insensitive and they are equal through the case table; when the text is used up
// the rest of the pattern must be only stars; when the pattern is used up first, no match.

#include "common/wildcard.h"

#include "common/bytes.h"

namespace {

// `unit(which, index)` reads character `index` of the text (which = 0) or of the pattern (1).
template <typename Char, typename Unit, typename Equal>
bool wildcard_match(SIZE_T text_length, SIZE_T pattern_length, Unit unit, Equal equal) {
  constexpr SIZE_T kNoStar = ~SIZE_T{0};
  SIZE_T t = 0;
  SIZE_T p = 0;
  SIZE_T star = kNoStar;  // the latest star of the pattern seen so far
  SIZE_T star_text = 0;   // where the text stood when the star began swallowing
  while (t < text_length) {
    const Char pattern_unit = p < pattern_length ? unit(1, p) : Char(0);
    if (p < pattern_length && pattern_unit == Char('*')) {
      star = p++;
      star_text = t;
    } else if (p < pattern_length && (pattern_unit == Char('?') || equal(unit(0, t), pattern_unit))) {
      ++t;
      ++p;
    } else if (star != kNoStar) {
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pattern_length && unit(1, p) == Char('*')) ++p;
  return p == pattern_length;
}

template <typename Char, typename Equal>
bool wildcard_match(const Char* text, SIZE_T text_length, const Char* pattern, SIZE_T pattern_length, Equal equal) {
  if (text == nullptr) text_length = 0;
  if (pattern == nullptr) pattern_length = 0;
  return wildcard_match<Char>(
      text_length, pattern_length, [text, pattern](int which, SIZE_T i) { return which == 0 ? text[i] : pattern[i]; },
      equal);
}

bool equal_w(const CaseTableW* table, WCHAR a, WCHAR b) {
  return a == b || (table != nullptr && case_table_equal_w(table, a, b));
}

}  // namespace

bool str_wildcard_match_w(PCWCH text, SIZE_T text_length, PCWCH pattern, SIZE_T pattern_length,
                          const StrCaseOptionW* option) {
  const CaseTableW* table = option != nullptr && option->case_insensitive ? option->table : nullptr;
  return wildcard_match(text, text_length, pattern, pattern_length,
                        [table](WCHAR a, WCHAR b) { return equal_w(table, a, b); });
}

bool str_wildcard_match_le16(const UCHAR* text, SIZE_T text_length, const UCHAR* pattern, SIZE_T pattern_length,
                             const StrCaseOptionW* option) {
  const CaseTableW* table = option != nullptr && option->case_insensitive ? option->table : nullptr;
  if (text == nullptr) text_length = 0;
  if (pattern == nullptr) pattern_length = 0;
  return wildcard_match<WCHAR>(
      text_length, pattern_length,
      [text, pattern](int which, SIZE_T i) { return read_le16((which == 0 ? text : pattern) + i * sizeof(WCHAR)); },
      [table](WCHAR a, WCHAR b) { return equal_w(table, a, b); });
}

bool str_wildcard_match_ex_w(PCWCH text, SIZE_T text_length, PCWCH pattern, SIZE_T pattern_length, ULONG flags) {
  StrCaseOptionW option{static_cast<BOOLEAN>((flags & STR_WILDCARD_CASE_INSENSITIVE) != 0), &g_CaseTableUnicode};
  return str_wildcard_match_w(text, text_length, pattern, pattern_length, &option);
}

bool str_wildcard_match_a(PCSTR text, SIZE_T text_length, PCSTR pattern, SIZE_T pattern_length,
                          const StrCaseOptionA* option) {
  const CaseTableA* table = option != nullptr && option->case_insensitive ? option->table : nullptr;
  return wildcard_match(text, text_length, pattern, pattern_length, [table](CHAR a, CHAR b) {
    return a == b || (table != nullptr && case_table_equal_a(table, a, b));
  });
}
