// The case tables and the comparison through them.

#include "common/case_tables.h"

namespace {

constexpr CaseRangeW kUnicodeRanges[] = {
    {0x0061, 0x007A, -32},  // a-z
    {0x0430, 0x044F, -32},  // а-я
    {0x0451, 0x0451, -80},  // ё, whose capital Ё (U+0401) lies outside the block of the others
};

// Code page 1251 keeps the Cyrillic letters in 0xC0-0xFF, capitals first, and ё/Ё apart at
// 0xB8/0xA8. No range crosses 0x7F/0x80, so signed and unsigned order agree on every range.
constexpr CaseRangeA kCp1251Ranges[] = {
    {0x61, 0x7A, -32},
    {static_cast<signed char>(0xE0), static_cast<signed char>(0xFF), -32},
    {static_cast<signed char>(0xB8), static_cast<signed char>(0xB8), -16},
};

template <typename Table, typename Value>
Value map_through(const Table* table, Value character) {
  for (ULONG i = 0; i < table->count; ++i) {
    const auto& range = table->ranges[i];
    if (range.low <= character && character <= range.high) return static_cast<Value>(character + range.delta);
  }
  return character;
}

}  // namespace

const CaseTableW g_CaseTableUnicode = {kUnicodeRanges, RTL_NUMBER_OF(kUnicodeRanges)};
const CaseTableA g_CaseTable1251 = {kCp1251Ranges, RTL_NUMBER_OF(kCp1251Ranges)};

// Two characters outside every range map to themselves, so for them this is plain equality.
bool case_table_equal_w(const CaseTableW* table, WCHAR first, WCHAR second) {
  if (first == second) return true;
  return map_through(table, static_cast<USHORT>(first)) == map_through(table, static_cast<USHORT>(second));
}

bool case_table_equal_a(const CaseTableA* table, CHAR first, CHAR second) {
  if (first == second) return true;
  return map_through(table, static_cast<signed char>(first)) == map_through(table, static_cast<signed char>(second));
}

CHAR case_table_upper_a(const CaseTableA* table, CHAR character) {
  return static_cast<CHAR>(map_through(table, static_cast<signed char>(character)));
}

CHAR case_table_lower_a(const CaseTableA* table, CHAR character) {
  const auto value = static_cast<signed char>(character);
  for (ULONG i = 0; i < table->count; ++i) {
    const auto& range = table->ranges[i];
    if (range.low + range.delta <= value && value <= range.high + range.delta) {
      return static_cast<CHAR>(value - range.delta);
    }
  }
  return character;
}
