// The library's own case tables, for comparing names without regard to case independently of the
// system's tables: Latin and Cyrillic small letters (ё included) compare equal to their capitals,
// and nothing else changes. A character inside a range compares as character + delta; any other
// character as itself.
//
// Kernel mode, any IRQL.
#pragma once

#include "km/types.h"

struct CaseRangeW {
  USHORT low;
  USHORT high;
  SHORT delta;
};

struct CaseTableW {
  const CaseRangeW* ranges;
  ULONG count;
};

// 8-bit text: characters, bounds and deltas are signed bytes, compared as signed bytes.
struct CaseRangeA {
  signed char low;
  signed char high;
  signed char delta;
};

struct CaseTableA {
  const CaseRangeA* ranges;
  ULONG count;
};

// UTF-16: U+0061-U+007A -32, U+0430-U+044F -32, U+0451 -80.
extern const CaseTableW g_CaseTableUnicode;
// Code page 1251: 0x61-0x7A -32, 0xE0-0xFF -32, 0xB8 -16.
extern const CaseTableA g_CaseTable1251;

// Whether two characters are equal, or equal once each is mapped through the first range of the
// table that holds it.
bool case_table_equal_w(const CaseTableW* table, WCHAR first, WCHAR second);
bool case_table_equal_a(const CaseTableA* table, CHAR first, CHAR second);

// A character mapped through the first range that holds it (the capital of a small letter), and
// back: through the first range whose image holds it (the small letter of a capital). Any other
// character stays.
CHAR case_table_upper_a(const CaseTableA* table, CHAR character);
CHAR case_table_lower_a(const CaseTableA* table, CHAR character);
