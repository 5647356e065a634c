// The IPv4 header checksum.
//
// Kernel mode, any IRQL.

#include "km/rtl.h"
#include "wfp/ipv4_header_checksum.h"

USHORT IPv4HeaderChecksum(const void* header) {
  if (header == nullptr) return 0xFFFF;
  const auto* bytes = static_cast<const UCHAR*>(header);
  const ULONG words = (bytes[0] & 0x0F) * 2u;
  ULONG sum = 0;
  for (ULONG i = 0; i < words; ++i) {
    if (i == 5) continue;  // the checksum itself
    USHORT word;
    RtlCopyMemory(&word, bytes + 2 * i, sizeof word);
    sum += word;
  }
  while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
  const auto checksum = static_cast<USHORT>(~sum & 0xFFFF);
  return checksum != 0 ? checksum : 0xFFFF;
}
