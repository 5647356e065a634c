// The text forms of typed values: the decimal, IPv4 and MAC parsers and the decimal, dotted IPv4,
// MAC and hexadecimal formatters. Pure functions of their input; every read is bounded by the
// text's unit count.
//
// Kernel mode, any IRQL.

#include "policy/lang/lang_text.h"

#include "common/bytes.h"

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

WCHAR unit_at(LangText text, ULONG index) { return static_cast<WCHAR>(read_le16(text.units + 2 * index)); }

bool is_digit(WCHAR unit) { return unit >= u'0' && unit <= u'9'; }

// The value of a hexadecimal digit of either case, or -1.
int hex_value(WCHAR unit) {
  if (is_digit(unit)) return unit - u'0';
  if (unit >= u'a' && unit <= u'f') return unit - u'a' + 10;
  if (unit >= u'A' && unit <= u'F') return unit - u'A' + 10;
  return -1;
}

bool is_mac_separator(WCHAR unit) { return unit == u':' || unit == u'-'; }

// Writes one unit at position `index` of a unit buffer.
void put_unit(UCHAR* units, ULONG index, char character) {
  write_le16(units + 2 * index, static_cast<USHORT>(static_cast<UCHAR>(character)));
}

// The decimal digits of a number, most significant first; returns how many.
ULONG put_digits(ULONG64 number, UCHAR* units, ULONG at) {
  char reversed[20];
  ULONG count = 0;
  do {
    reversed[count++] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number != 0);
  for (ULONG i = 0; i < count; ++i) put_unit(units, at + i, reversed[count - 1 - i]);
  return count;
}

void put_hex_byte(UCHAR* units, ULONG at, UCHAR byte) {
  put_unit(units, at, kHexDigits[byte >> 4]);
  put_unit(units, at + 1, kHexDigits[byte & 0xF]);
}

}  // namespace

LONG64 lang_parse_decimal(LangText text) {
  ULONG index = 0;
  const bool negative = text.count != 0 && unit_at(text, 0) == u'-';
  if (negative) index = 1;
  // Unsigned, so that a number too long for 64 bits wraps instead of overflowing.
  ULONG64 magnitude = 0;
  for (; index < text.count && is_digit(unit_at(text, index)); ++index) {
    magnitude = magnitude * 10 + (unit_at(text, index) - u'0');
  }
  return static_cast<LONG64>(negative ? 0 - magnitude : magnitude);
}

ULONG lang_parse_ipv4(LangText text) {
  constexpr ULONG kOctets = 4;
  constexpr ULONG kMaxDigits = 4;  // more than any octet needs: a fourth digit ends the parse
  UCHAR octets[kOctets] = {};
  ULONG octet = 0;
  ULONG digits = 0;
  for (ULONG index = 0; index < text.count; ++index) {
    const WCHAR unit = unit_at(text, index);
    if (is_digit(unit)) {
      octets[octet] = static_cast<UCHAR>(octets[octet] * 10 + (unit - u'0'));
      if (++digits == kMaxDigits) break;
    } else if (unit == u'.' && digits != 0) {
      digits = 0;
      if (++octet == kOctets) break;
    } else {
      break;
    }
  }
  return read_be32(octets);
}

VOID lang_parse_mac(LangText text, UCHAR (&octets)[kLangMacBytes]) {
  for (UCHAR& octet : octets) octet = 0;
  ULONG index = 0;
  for (ULONG octet = 0; octet < kLangMacBytes; ++octet) {
    if (octet != 0) {
      if (index >= text.count || !is_mac_separator(unit_at(text, index))) return;
      ++index;
    }
    if (text.count - index < 2) return;
    const int high = hex_value(unit_at(text, index));
    const int low = hex_value(unit_at(text, index + 1));
    if (high < 0 || low < 0) return;
    octets[octet] = static_cast<UCHAR>((high << 4) | low);
    index += 2;
  }
}

ULONG lang_format_decimal(LONG64 number, UCHAR (&units)[2 * kLangDecimalMaxUnits]) {
  if (number >= 0) return put_digits(static_cast<ULONG64>(number), units, 0);
  put_unit(units, 0, '-');
  // The magnitude in unsigned arithmetic: the most negative number has no positive counterpart.
  return 1 + put_digits(0 - static_cast<ULONG64>(number), units, 1);
}

ULONG lang_format_ipv4(ULONG address, UCHAR (&units)[2 * kLangIPv4MaxUnits]) {
  ULONG count = 0;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (shift != 24) put_unit(units, count++, '.');
    count += put_digits((address >> shift) & 0xFF, units, count);
  }
  return count;
}

ULONG lang_format_mac(ULONG64 mac_number, UCHAR (&units)[2 * kLangMacTextUnits]) {
  ULONG count = 0;
  for (int shift = 40; shift >= 0; shift -= 8) {
    if (shift != 40) put_unit(units, count++, ':');
    put_hex_byte(units, count, static_cast<UCHAR>(mac_number >> shift));
    count += 2;
  }
  return count;
}

VOID lang_format_hex(const UCHAR* bytes, ULONG length, UCHAR* units) {
  for (ULONG i = 0; i < length; ++i) put_hex_byte(units, 2 * i, bytes[i]);
}
