// The IPv4 header checksum.
//
// Kernel mode, any IRQL.

#include "wfp/ipv4_header_checksum.h"

USHORT IPv4HeaderChecksum(const void* header) {
  if (header == nullptr) return 0xFFFF;
  const auto* bytes = static_cast<const UCHAR*>(header);
  // IHL times 4, e.g. 0x45 gives 20 bytes; the sum covers bytes 0 to 9 and 12 onward, skipping the
  // checksum word.
  const ULONG length = (bytes[0] & 0x0Fu) * 4u;
  ULONG sum = InternetChecksumAdd(0, bytes, length < 10 ? length : 10);
  if (length > 12) sum = InternetChecksumAdd(sum, bytes + 12, length - 12);
  return InternetChecksumFinish(sum);
}
