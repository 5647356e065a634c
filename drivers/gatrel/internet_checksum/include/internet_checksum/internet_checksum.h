// The Internet checksum (RFC 1071): the one's-complement sum of 16-bit words, complemented. Every
// checksum the driver stores or verifies goes through these two routines: the IPv4 header checksum
// of the code that rewrites or copies headers, the transport checksums of the packet filter and the
// packet format checks.
//
// Pure: reads only the bytes it is given, keeps no state, calls no kernel routine, so the driver and
// the fuzz targets link the same code. Kernel mode, any IRQL; plain C++ as well.
#pragma once

#include "km/types.h"

// Adds the bytes to a running one's-complement sum of 16-bit words taken as they lie in memory (a
// trailing odd byte padded with a zero byte), so that the finished checksum is stored unchanged. The
// result is folded to 16 bits. A sum continued over a further piece keeps the word alignment only
// when the pieces before it had even lengths.
ULONG InternetChecksumAdd(ULONG sum, const void* data, SIZE_T length);
// Adds the IPv4 pseudo-header of a TCP or UDP message (RFC 768, RFC 793): the source and
// destination addresses of `ipv4_header` (its bytes 12 to 19), a zero byte, `protocol` and the
// message's `length` (16 bits, big-endian).
ULONG InternetChecksumAddPseudoHeader(ULONG sum, const UCHAR* ipv4_header, UCHAR protocol, ULONG length);
// Folds the sum and complements it; 0 is given as 0xFFFF.
USHORT InternetChecksumFinish(ULONG sum);
