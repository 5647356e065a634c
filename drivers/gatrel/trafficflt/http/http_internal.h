// What the HTTP parsing sources share: their allocator and the character classes of header text.
#pragma once

#include "common/memory.h"
#include "km/types.h"

// "trHH": records, their scratch buffers and the normalised texts.
extern const VarAlloc gHttpHeaderAlloc;

inline bool http_is_blank(CHAR c) { return c == ' ' || c == '\t'; }
inline bool http_is_line_break(CHAR c) { return c == '\r' || c == '\n'; }
inline bool http_is_digit(CHAR c) { return c >= '0' && c <= '9'; }
inline bool http_is_hex_letter(CHAR c) { return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
inline bool http_is_hex_digit(CHAR c) { return http_is_digit(c) || http_is_hex_letter(c); }

// The value of a hex digit (0 to 15).
inline ULONG http_hex_value(CHAR c) {
  if (http_is_digit(c)) return static_cast<ULONG>(c - '0');
  return static_cast<ULONG>((c | 0x20) - 'a' + 10);
}
