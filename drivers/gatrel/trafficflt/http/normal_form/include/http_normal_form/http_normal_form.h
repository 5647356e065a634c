// The canonical forms of a request's host and URL path that the HTTP gate's list look-ups and
// signatures see, and the IP literals the host's form recognises; with the character classes of
// header text they rest on.
//
// Pure: bytes in place in, a length out; no allocation, no state, no kernel. The HTTP stream
// handler works in blocks of its allocator; the policy compiler and nphost bring patterns and
// URLs to the same forms.
#pragma once

#include "km/types.h"

// A host is brought to its form in a buffer of at least this many bytes (room for an IP literal's
// address text).
constexpr ULONG kHttpHostScratchSize = 131;

// Address families of HttpClassifyIPLiteral.
constexpr USHORT kHttpLiteralNone = 0;
constexpr USHORT kHttpLiteralIPv4 = 2;
constexpr USHORT kHttpLiteralIPv6 = 23;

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

// The text lower-cased in place through the library's code-page-1251 case table.
VOID HttpLowerCase(PCHAR text, SIZE_T length);

// The canonical host of the `length` bytes at `text`, written over them: lower-case, without a
// scheme prefix, user information, port or trailing dots, "www." dropped once from a longer host,
// an IPv4 literal in dotted decimal and a bracketed IPv6 literal in the address text's form.
// `text` has room for max(length, kHttpHostScratchSize) bytes. The form's length.
SIZE_T HttpNormalHostInPlace(PCHAR text, SIZE_T length);
// The host a server reads of a "Host" line's value (RFC 9110: uri-host [":" port]), written over
// it: the form above with the user information kept, so a bracketed host ends at its ']' and any
// other at its first ':' ("a.example:80@b.example" is a.example). Same room as above.
SIZE_T HttpServerHostInPlace(PCHAR text, SIZE_T length);
// The canonical URL path of the target of `length` bytes at `text`, written over it: '/' first,
// the fragment cut, the path before the query percent-decoded, lower-cased, '\' as '/', runs of
// '/' collapsed and dot segments resolved, a trailing '/' dropped when there is no query; the
// query lower-cased as it came. `text` has room for length + 1 bytes. The form's length.
SIZE_T HttpNormalUrlPathInPlace(PCHAR text, SIZE_T length);

// kHttpLiteralIPv4, kHttpLiteralIPv6 or kHttpLiteralNone by the characters alone.
USHORT HttpClassifyIPLiteral(PCCH text, SIZE_T length);
// One to four parts, decimal, octal after '0' or hexadecimal after "0x"; *address in host order
// (a.b.c.d is a << 24 | b << 16 | c << 8 | d). FALSE for anything else, a part that overflows
// included.
BOOLEAN HttpParseIPv4Literal(PCCH text, SIZE_T length, ULONG* address);
// Groups of hex digits with at most one "::" and an optional dotted IPv4 tail; network byte order.
BOOLEAN HttpParseIPv6Literal(PCCH text, SIZE_T length, UCHAR (&address)[16]);
