// Host normalisation and the IP literals it recognises.

#include <cstring>

#include "common/case_tables.h"
#include "common/ip_addr_text.h"
#include "http_normal_form/http_normal_form.h"

namespace {

constexpr ULONG64 kIPv4Limit = 0xFFFFFFFF;

// A piece of the working copy: [start, start + length).
struct HostView {
  PCHAR start;
  SIZE_T length;
};

// Drops the spaces and tabs around the host, which a "Host" line's value keeps at its end.
void drop_blanks(HostView* view) {
  while (view->length > 0 && http_is_blank(view->start[0])) {
    ++view->start;
    --view->length;
  }
  while (view->length > 0 && http_is_blank(view->start[view->length - 1])) --view->length;
}

// Drops everything up to and including the first ":/" and the run of '/' after it.
void drop_scheme(HostView* view) {
  for (SIZE_T i = 0; i + 1 < view->length; ++i) {
    if (view->start[i] == ':' && view->start[i + 1] == '/') {
      SIZE_T skip = i + 1;
      while (skip < view->length && view->start[skip] == '/') ++skip;
      view->start += skip;
      view->length -= skip;
      return;
    }
  }
}

// Drops everything up to and including the last '@' (user information).
void drop_user_info(HostView* view) {
  for (SIZE_T i = view->length; i > 0; --i) {
    if (view->start[i - 1] == '@') {
      view->start += i;
      view->length -= i;
      return;
    }
  }
}

// Cuts the port: a bracketed host keeps its brackets whole, any other host ends at its first ':'.
// Trailing dots go too. Whether the host is bracketed is returned.
bool cut_port(HostView* view) {
  SIZE_T end = 0;
  bool bracketed = false;
  if (view->length > 0 && view->start[0] == '[') {
    while (end < view->length && view->start[end] != ']') ++end;
    bracketed = end < view->length;
  }
  if (bracketed) {
    ++end;
  } else {
    end = 0;
    while (end < view->length && view->start[end] != ':') ++end;
  }
  while (end > 0 && view->start[end - 1] == '.') --end;
  view->length = end;
  return bracketed;
}

// The address text of a literal the host spells, or an empty text.
SIZE_T literal_text(const HostView& view, bool bracketed, char (&text)[kIPAddrTextChars]) {
  text[0] = '\0';
  if (bracketed) {
    UCHAR address[16];
    PCCH inner = view.start + 1;
    const SIZE_T inner_length = view.length - 2;
    if (HttpClassifyIPLiteral(inner, inner_length) != kHttpLiteralIPv6 ||
        !HttpParseIPv6Literal(inner, inner_length, address)) {
      return 0;
    }
    IPv6AddrToStringA(address, text);
  } else {
    ULONG address;
    if (HttpClassifyIPLiteral(view.start, view.length) != kHttpLiteralIPv4 ||
        !HttpParseIPv4Literal(view.start, view.length, &address)) {
      return 0;
    }
    UCHAR bytes[4];
    std::memcpy(bytes, &address, sizeof(bytes));
    IPAddrToStringA(bytes, kHttpLiteralIPv4, text);
  }
  return std::strlen(text);
}

// One part of an IPv4 literal in its base; FALSE for a digit the base refuses or a value above
// 2^32 - 1.
bool ipv4_part(PCCH text, SIZE_T length, ULONG64* value) {
  ULONG base = 10;
  SIZE_T i = 0;
  if (length >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    i = 2;
  } else if (length >= 1 && text[0] == '0') {
    base = 8;
  }
  ULONG64 accumulated = 0;
  for (; i < length; ++i) {
    const CHAR c = text[i];
    if (base == 16 ? !http_is_hex_digit(c) : !http_is_digit(c)) return false;
    const ULONG digit = http_hex_value(c);
    if (digit >= base) return false;
    accumulated = accumulated * base + digit;
    if (accumulated > kIPv4Limit) return false;
  }
  *value = accumulated;
  return true;
}

// The dotted IPv4 tail of an IPv6 literal: four decimal parts of one to three digits, each at
// most 255.
bool ipv6_ipv4_tail(PCCH text, SIZE_T length, UCHAR* bytes) {
  SIZE_T at = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at >= length || text[at] != '.') return false;
      ++at;
    }
    ULONG value = 0;
    SIZE_T digits = 0;
    while (at < length && http_is_digit(text[at]) && digits < 3) {
      value = value * 10 + static_cast<ULONG>(text[at] - '0');
      ++at;
      ++digits;
    }
    if (digits == 0 || value > 255) return false;
    bytes[part] = static_cast<UCHAR>(value);
  }
  return at == length;
}

// The host's form, with or without the user information dropped first.
SIZE_T host_form_in_place(PCHAR text, SIZE_T length, bool drop_user) {
  HttpLowerCase(text, length);
  HostView view = {text, length};
  drop_blanks(&view);
  drop_scheme(&view);
  if (drop_user) drop_user_info(&view);
  const bool bracketed = cut_port(&view);
  char literal[kIPAddrTextChars];
  SIZE_T literal_length = 0;
  if (view.length > 4 && view.start[0] == 'w' && view.start[1] == 'w' && view.start[2] == 'w' &&
      view.start[3] == '.') {
    view.start += 4;
    view.length -= 4;
  } else {
    literal_length = literal_text(view, bracketed, literal);
  }
  if (literal_length != 0) {
    std::memcpy(text, literal, literal_length);
    return literal_length;
  }
  if (view.length != 0) std::memmove(text, view.start, view.length);
  return view.length;
}

}  // namespace

USHORT HttpClassifyIPLiteral(PCCH text, SIZE_T length) {
  SIZE_T digits = 0, hex_letters = 0, dots = 0, xs = 0, single_colons = 0, double_colons = 0;
  bool colon = false;
  for (SIZE_T i = 0; i < length; ++i) {
    const CHAR c = text[i];
    if (http_is_digit(c)) {
      ++digits;
    } else if (http_is_hex_letter(c)) {
      ++hex_letters;
    } else if (c == '.') {
      ++dots;
    } else if (c == 'x' || c == 'X') {
      if (i == 0 || text[i - 1] != '0') return kHttpLiteralNone;
      ++xs;
    } else if (c == ':') {
      colon = true;
      if (i + 1 < length && text[i + 1] == ':') {
        ++double_colons;
        ++i;
      } else {
        ++single_colons;
      }
    } else {
      return kHttpLiteralNone;
    }
  }
  if (colon) {
    if ((digits == 0 && hex_letters == 0) || xs != 0) return kHttpLiteralNone;
    if (single_colons == 7 && double_colons == 0 && dots == 0) return kHttpLiteralIPv6;
    if (single_colons < 7 && double_colons == 1 && (dots == 0 || dots == 3)) return kHttpLiteralIPv6;
    return kHttpLiteralNone;
  }
  if (digits != 0 && (hex_letters == 0 || xs != 0) && dots < 4) return kHttpLiteralIPv4;
  return kHttpLiteralNone;
}

BOOLEAN HttpParseIPv4Literal(PCCH text, SIZE_T length, ULONG* address) {
  if (length == 0) return FALSE;
  ULONG64 parts[4];
  SIZE_T count = 0;
  SIZE_T start = 0;
  for (SIZE_T i = 0; i <= length; ++i) {
    if (i < length && text[i] != '.') continue;
    if (count == 4) return FALSE;
    const bool last = i == length;
    if (!last && i == start) return FALSE;  // only the last part may be empty
    if (!ipv4_part(text + start, i - start, &parts[count])) return FALSE;
    if (!last && parts[count] > 255) return FALSE;
    ++count;
    start = i + 1;
  }
  ULONG64 value;
  if (count == 1) {
    value = parts[0];
  } else {
    if (parts[count - 1] > 255) return FALSE;
    value = parts[count - 1];
    for (SIZE_T i = 0; i + 1 < count; ++i) value |= parts[i] << (24 - 8 * i);
  }
  *address = static_cast<ULONG>(value);
  return TRUE;
}

BOOLEAN HttpParseIPv6Literal(PCCH text, SIZE_T length, UCHAR (&address)[16]) {
  USHORT groups[8] = {};
  SIZE_T count = 0;
  SIZE_T gap = 8;  // the group index where "::" stands; 8 when there is none
  UCHAR tail[4];
  bool has_tail = false;
  SIZE_T at = 0;
  if (length >= 2 && text[0] == ':' && text[1] == ':') {
    gap = 0;
    at = 2;
  } else if (length == 0 || text[0] == ':') {
    return FALSE;
  }
  while (at < length) {
    SIZE_T end = at;
    while (end < length && http_is_hex_digit(text[end])) ++end;
    if (end < length && text[end] == '.') {
      // The dotted tail: from the group's start to the end of the text.
      if (!ipv6_ipv4_tail(text + at, length - at, tail)) return FALSE;
      has_tail = true;
      break;
    }
    if (end == at || end - at > 4 || count == 8) return FALSE;
    ULONG value = 0;
    for (SIZE_T i = at; i < end; ++i) value = value * 16 + http_hex_value(text[i]);
    groups[count++] = static_cast<USHORT>(value);
    if (end == length) break;
    if (text[end] != ':') return FALSE;
    if (end + 1 < length && text[end + 1] == ':') {
      if (gap != 8) return FALSE;
      gap = count;
      at = end + 2;
    } else {
      at = end + 1;
      if (at == length) return FALSE;  // a single ':' at the end
    }
  }
  const SIZE_T used = count + (has_tail ? 2 : 0);
  if (gap == 8 ? used != 8 : used > 7) return FALSE;
  // Groups after the gap move to the end; the gap is zeros.
  USHORT full[8] = {};
  const SIZE_T group_slots = has_tail ? 6 : 8;
  const SIZE_T after_gap = gap == 8 ? 0 : count - gap;
  for (SIZE_T i = 0; i < count - after_gap; ++i) full[i] = groups[i];
  for (SIZE_T i = 0; i < after_gap; ++i) full[group_slots - after_gap + i] = groups[count - after_gap + i];
  for (SIZE_T i = 0; i < group_slots; ++i) {
    address[2 * i] = static_cast<UCHAR>(full[i] >> 8);
    address[2 * i + 1] = static_cast<UCHAR>(full[i]);
  }
  if (has_tail) std::memcpy(address + 12, tail, 4);
  return TRUE;
}

VOID HttpLowerCase(PCHAR text, SIZE_T length) {
  for (SIZE_T i = 0; i < length; ++i) text[i] = case_table_lower_a(&g_CaseTable1251, text[i]);
}

SIZE_T HttpNormalHostInPlace(PCHAR text, SIZE_T length) { return host_form_in_place(text, length, true); }

SIZE_T HttpServerHostInPlace(PCHAR text, SIZE_T length) { return host_form_in_place(text, length, false); }
