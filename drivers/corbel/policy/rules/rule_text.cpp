// Pattern lists of rule records. See rule_text.h.

#include "rule_text.h"

#include "common/bytes.h"

ULONG64 RuleText_Units(const UCHAR* text, ULONG64 length) {
  ULONG64 units = length / sizeof(WCHAR);
  // At most one trailing zero unit is dropped: 6 bytes holding 'a', 'b', 0 give 3 units, and then
  // 2.
  if (units != 0 && read_le16(text + (units - 1) * sizeof(WCHAR)) == 0) --units;
  return units;
}

bool RuleText_MatchAlternatives(const UCHAR* text, ULONG64 text_length, const UCHAR* list, ULONG64 list_length,
                                WCHAR separator, const StrCaseOptionW* option) {
  ULONG64 start = 0;
  // i runs up to list_length inclusive so the last alternative, which has no separator after it,
  // is tested too. For example, "a|b" is tested as "a" at i=1 and as "b" at i=3.
  for (ULONG64 i = 0; i <= list_length; ++i) {
    if (i < list_length && read_le16(list + i * sizeof(WCHAR)) != separator) continue;
    if (str_wildcard_match_le16(text, text_length, list + start * sizeof(WCHAR), i - start, option)) return true;
    start = i + 1;
  }
  return false;
}
