// Name comparisons.

#include "common/string_compare.h"

#include "common/case_tables.h"
#include "km/rtl.h"
#include "km/status.h"

namespace {

// Where the entries this match routine serves keep their name: after two pointer-sized words
// (their hash-list link).
constexpr SIZE_T kEntryNameOffset = 2 * sizeof(PVOID);

}  // namespace

// Compares the two texts character by character through the Unicode case table. Two zero lengths
// match even with null pointers. A null text with a nonzero length never matches.
bool str_equal_nocase_w(PCWCH text, SIZE_T length, PCWCH other, SIZE_T other_length) {
  if (length != other_length) return false;
  if (length == 0) return true;
  if (text == nullptr || other == nullptr) return false;
  for (SIZE_T i = 0; i < length; ++i) {
    if (!case_table_equal_w(&g_CaseTableUnicode, text[i], other[i])) return false;
  }
  return true;
}

// Reads the entry's name at kEntryNameOffset and compares it byte for byte, so case counts. The
// key's own address matches at once, and a null key or entry never matches. Only a null matched
// pointer is an error.
NTSTATUS MatchEntryUnicodeName(PVOID entry, PCUNICODE_STRING key, BOOLEAN* matched) {
  if (matched == nullptr) return STATUS_INVALID_PARAMETER;
  *matched = FALSE;
  if (entry == nullptr) return STATUS_SUCCESS;
  auto* name = reinterpret_cast<PCUNICODE_STRING>(static_cast<UCHAR*>(entry) + kEntryNameOffset);
  if (key == name) {
    *matched = TRUE;
  } else if (key != nullptr && key->Length == name->Length && RtlEqualMemory(key->Buffer, name->Buffer, key->Length)) {
    *matched = TRUE;
  }
  return STATUS_SUCCESS;
}
