// The Internet checksum (RFC 1071) and the IPv4 header checksum, which the code that rewrites or
// copies IPv4 headers (the re-injection of held packets, the MAC-layer custom send's fragments, the
// packet pipeline) stores into each header. The packet filter's transport checksums use the same
// routine.
//
// Kernel mode, any IRQL.
#pragma once

#include "km/types.h"

// Adds the bytes to a running one's-complement sum of 16-bit words taken as they lie in memory (a
// trailing odd byte padded with a zero byte), so that the finished checksum is stored unchanged.
ULONG InternetChecksumAdd(ULONG sum, const void* data, SIZE_T length);
// Folds the sum and complements it; 0 is given as 0xFFFF.
USHORT InternetChecksumFinish(ULONG sum);

// The Internet checksum of an IPv4 header over its IHL x 4 bytes, the checksum word (bytes 10 and
// 11) left out, so the old value need not be cleared first. The result is in the header's own byte
// order, to be stored into bytes 10 and 11 as it is; 0 is given as 0xFFFF, and so is the result for
// a null header.
USHORT IPv4HeaderChecksum(const void* header);
