// The case tables of the byte alphabet, built once at start-up from the system's ANSI code page.
//
// Kernel mode: the module step at PASSIVE_LEVEL, before any search reads the tables.

#include "common/auto_init.h"
#include "km/rtl.h"
#include "km/status.h"
#include "policy/signatures/patterns/patterns.h"

namespace {

struct CaseTables {
  UCHAR lower[256];
  UCHAR upper[256];
};

// What the tables hold until start-up builds them: Windows-1251 (ASCII A-Z, 0xC0-0xDF with
// 0xE0-0xFF, 0xA8 with 0xB8).
constexpr CaseTables initial_tables() {
  CaseTables tables{};
  for (int b = 0; b < 256; ++b) {
    tables.lower[b] = static_cast<UCHAR>(b);
    tables.upper[b] = static_cast<UCHAR>(b);
  }
  auto pair = [&tables](int upper, int lower) {
    tables.lower[upper] = static_cast<UCHAR>(lower);
    tables.upper[lower] = static_cast<UCHAR>(upper);
  };
  for (int b = 'A'; b <= 'Z'; ++b) pair(b, b + 0x20);
  for (int b = 0xC0; b <= 0xDF; ++b) pair(b, b + 0x20);
  pair(0xA8, 0xB8);
  return tables;
}

constexpr CaseTables kInitialTables = initial_tables();

CaseTables tables = kInitialTables;

// The single byte that `value` upper-cases to through UTF-16, or `value` itself when the code page
// has no one-unit form for it or its upper case.
UCHAR upper_through_code_page(UCHAR value) {
  CHAR ansi_text[2] = {static_cast<CHAR>(value), 0};
  ANSI_STRING ansi{1, sizeof(ansi_text), ansi_text};
  WCHAR wide_text[4] = {};
  UNICODE_STRING wide{0, sizeof(wide_text), wide_text};
  if (!NT_SUCCESS(RtlAnsiStringToUnicodeString(&wide, &ansi, FALSE)) || wide.Length != sizeof(WCHAR)) return value;
  wide_text[0] = RtlUpcaseUnicodeChar(wide_text[0]);
  CHAR back_text[4] = {};
  ANSI_STRING back{0, sizeof(back_text), back_text};
  if (!NT_SUCCESS(RtlUnicodeStringToAnsiString(&back, &wide, FALSE)) || back.Length != 1) return value;
  return static_cast<UCHAR>(back_text[0]);
}

}  // namespace

NTSTATUS Initialize_StrPrefixList() {
  for (int b = 0; b < 256; ++b) {
    tables.lower[b] = static_cast<UCHAR>(b);
    tables.upper[b] = static_cast<UCHAR>(b);
  }
  // Ascending, so when two bytes upper-case to the same one the higher wins its lower case.
  for (int b = 1; b < 256; ++b) {
    UCHAR upper = upper_through_code_page(static_cast<UCHAR>(b));
    if (upper == b) continue;
    tables.upper[b] = upper;
    tables.lower[upper] = static_cast<UCHAR>(b);
  }
  return STATUS_SUCCESS;
}

// An unloaded image would start again from its initial tables; the stand-in keeps the driver's
// statics between loads, so the unload puts them back.
VOID Cleanup_StrPrefixList() { tables = kInitialTables; }

GVI_MODULE("Initialize_StrPrefixList", nullptr, Initialize_StrPrefixList, "Cleanup_StrPrefixList",
           Cleanup_StrPrefixList);

UCHAR pattern_lower_byte(UCHAR value) {
  if (value < 0x80) return (value >= 'A' && value <= 'Z') ? static_cast<UCHAR>(value + 0x20) : value;
  return tables.lower[value];
}

UCHAR pattern_upper_byte(UCHAR value) {
  if (value < 0x80) return (value >= 'a' && value <= 'z') ? static_cast<UCHAR>(value - 0x20) : value;
  return tables.upper[value];
}
