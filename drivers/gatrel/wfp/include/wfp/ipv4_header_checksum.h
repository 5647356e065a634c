// The IPv4 header checksum, which the code that rewrites or copies IPv4 headers (the re-injection of
// held packets, the MAC-layer custom send's fragments, the packet pipeline) stores into each header,
// over the Internet checksum (RFC 1071) that the packet filter's transport checksums use too.
//
// Kernel mode, any IRQL.
#pragma once

#include "internet_checksum/internet_checksum.h"
#include "km/types.h"

// The Internet checksum of an IPv4 header over its IHL x 4 bytes, the checksum word (bytes 10 and
// 11) left out, so the old value need not be cleared first. The result is in the header's own byte
// order, to be stored into bytes 10 and 11 as it is; 0 is given as 0xFFFF, and so is the result for
// a null header.
USHORT IPv4HeaderChecksum(const void* header);
