// The text forms of typed values: what a string converts to (a decimal number, an IPv4 address, a
// MAC address) and the texts numbers, addresses and bytes convert into. Strings come from rules
// of a loaded configuration and from packet facts, so the parsers are pure and bounded: they read
// the given units and nothing past them, allocate nothing and keep nothing.
//
// Texts are UTF-16 little-endian units at any alignment (a value's data need not be aligned).
//
// Kernel mode, any IRQL.
#pragma once

#include "km/types.h"
#include "policy/lang/lang_value_ops.h"

// `count` UTF-16 units at `units`.
struct LangText {
  const UCHAR* units;
  ULONG count;
};

// Skips one leading "-", accumulates decimal digits (value x 10 + digit, wrapping at 64 bits) up
// to the first other unit or the end, then applies the sign. No digits give 0.
LONG64 lang_parse_decimal(LangText text);

// Up to four octets separated by "."; each accumulates decimal digits modulo 256. The parse ends
// at a unit that is neither a digit nor ".", at a "." that follows no digit, right after an
// octet's fourth digit, or once four octets are complete. Missing octets are 0. The first octet is
// the most significant byte of the result.
ULONG lang_parse_ipv4(LangText text);

// Up to six bytes of exactly two hexadecimal digits each (either case), separated by ":" or "-".
// The parse ends at the first unit that breaks this shape; a byte is taken only with both its
// digits. Missing bytes are 0. The bytes come out in wire order.
VOID lang_parse_mac(LangText text, UCHAR (&octets)[kLangMacBytes]);

// The formatters write UTF-16 little-endian units without a terminating zero and return how many
// units they wrote.

// The signed number in decimal: "-" for negative numbers, "0" for zero, no leading zeros.
constexpr ULONG kLangDecimalMaxUnits = 20;  // "-9223372036854775808"
ULONG lang_format_decimal(LONG64 number, UCHAR (&units)[2 * kLangDecimalMaxUnits]);

// The four bytes from the most significant, in decimal, joined by ".".
constexpr ULONG kLangIPv4MaxUnits = 15;  // "255.255.255.255"
ULONG lang_format_ipv4(ULONG address, UCHAR (&units)[2 * kLangIPv4MaxUnits]);

// The six bytes of the 48-bit MAC number from the most significant (wire order), two upper-case
// hexadecimal digits each, joined by ":".
constexpr ULONG kLangMacTextUnits = 17;
ULONG lang_format_mac(ULONG64 mac_number, UCHAR (&units)[2 * kLangMacTextUnits]);

// Two upper-case hexadecimal digits per byte, in order, no separators: 2 x length units, so the
// output holds 4 x length bytes.
VOID lang_format_hex(const UCHAR* bytes, ULONG length, UCHAR* units);
