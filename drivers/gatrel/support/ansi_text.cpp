// 8-bit text routines.

#include "support/ansi_text.h"

#include "common/case_tables.h"
#include "km/rtl.h"
#include "km/status.h"

namespace {

// Compares byte by byte through g_CaseTable1251. Both ranges must hold length bytes.
bool equal_nocase(PCCH text, PCCH other, SIZE_T length) {
  for (SIZE_T i = 0; i < length; ++i) {
    if (!case_table_equal_a(&g_CaseTable1251, text[i], other[i])) return false;
  }
  return true;
}

}  // namespace

bool str_equal_nocase_a(PCCH text, SIZE_T length, PCCH other, SIZE_T other_length) {
  if (length != other_length) return false;
  // Two empty texts are equal even when a pointer is null. A null pointer with a non-zero length
  // is unequal.
  if (length == 0) return true;
  if (text == nullptr || other == nullptr) return false;
  return equal_nocase(text, other, length);
}

VOID str_upper_a(PCHAR text, SIZE_T length) {
  for (SIZE_T i = 0; i < length; ++i) text[i] = case_table_upper_a(&g_CaseTable1251, text[i]);
}

VOID str_lower_a(PCHAR text, SIZE_T length) {
  for (SIZE_T i = 0; i < length; ++i) text[i] = case_table_lower_a(&g_CaseTable1251, text[i]);
}

LONG_PTR str_find_a(PCCH text, SIZE_T length, PCCH pattern, SIZE_T pattern_length, ULONG flags) {
  if (pattern_length > length) return -1;
  if (pattern_length == 0) return 0;
  const bool no_case = (flags & kStrFindNoCase) != 0;
  // pattern_length <= length was checked above, so the bound cannot wrap. Example: "lo" in "hello"
  // is found at 3.
  for (SIZE_T start = 0; start <= length - pattern_length; ++start) {
    const bool found = no_case ? equal_nocase(text + start, pattern, pattern_length)
                               : RtlEqualMemory(text + start, pattern, pattern_length);
    if (found) return static_cast<LONG_PTR>(start);
  }
  return -1;
}

NTSTATUS str_to_u64_a(PCCH text, SIZE_T length, ULONG64* value) {
  ULONG64 accumulated = 0;
  // An empty text is refused but still stores 0.
  NTSTATUS status = length == 0 ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
  for (SIZE_T i = 0; i < length; ++i) {
    const auto byte = static_cast<UCHAR>(text[i]);
    ULONG64 next;
    // Accepts only decimal digits, with no sign or spaces. Both the times-ten step and the added
    // digit are checked for overflow, so 18446744073709551615 is the largest number accepted.
    if (byte < '0' || byte > '9' || __builtin_mul_overflow(accumulated, ULONG64{10}, &next) ||
        __builtin_add_overflow(next, ULONG64{byte} - '0', &next)) {
      status = STATUS_INVALID_PARAMETER;
      break;
    }
    accumulated = next;
  }
  *value = accumulated;
  return status;
}
