// The text of an IP address for log lines and audit records: "a.b.c.d" for IPv4, "[...]" with
// the longest run of zero groups compressed for IPv6 ("[::ffff:a.b.c.d]" and "[::a.b.c.d]" for the
// embedded forms), "<unspecified>" for family 0 and "<Unsupported address family>" for any other.
//
// Kernel mode, any IRQL.
#pragma once

#include "km/types.h"

// The room the drivers' log lines give an address text.
constexpr SIZE_T kIPAddrTextChars = 96;

// `address` holds the address as a NetAddr does: an IPv4 address is a host-order (little-endian)
// 32-bit word, an IPv6 address 16 bytes in network order. The text is cut to `chars` - 1
// characters and always NUL-terminated (a buffer of 0 characters is left alone); `text` is
// returned. Instantiated for char and WCHAR.
template <typename CharT>
CharT* IPAddrToStringT(const UCHAR* address, USHORT family, CharT* text, SIZE_T chars);
template <typename CharT>
CharT* IPv6AddrToStringT(const UCHAR* address, CharT* text, SIZE_T chars);

inline char* IPAddrToStringA(const UCHAR* address, USHORT family, char (&text)[kIPAddrTextChars]) {
  return IPAddrToStringT(address, family, text, kIPAddrTextChars);
}

inline char* IPv6AddrToStringA(const UCHAR* address, char (&text)[kIPAddrTextChars]) {
  return IPv6AddrToStringT(address, text, kIPAddrTextChars);
}
