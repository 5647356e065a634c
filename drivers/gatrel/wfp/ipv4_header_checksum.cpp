// The Internet checksum and the IPv4 header checksum.
//
// Kernel mode, any IRQL.

#include "wfp/ipv4_header_checksum.h"

#include "km/rtl.h"

ULONG InternetChecksumAdd(ULONG sum, const void* data, SIZE_T length) {
  const auto* bytes = static_cast<const UCHAR*>(data);
  ULONG64 total = sum;
  SIZE_T i = 0;
  for (; i + 1 < length; i += 2) {
    USHORT word;
    RtlCopyMemory(&word, bytes + i, sizeof word);
    total += word;
  }
  if (i < length) {
    UCHAR last[2] = {bytes[i], 0};
    USHORT word;
    RtlCopyMemory(&word, last, sizeof word);
    total += word;
  }
  while ((total >> 16) != 0) total = (total & 0xFFFF) + (total >> 16);
  return static_cast<ULONG>(total);
}

USHORT InternetChecksumFinish(ULONG sum) {
  while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
  const auto checksum = static_cast<USHORT>(~sum & 0xFFFF);
  return checksum != 0 ? checksum : 0xFFFF;
}

USHORT IPv4HeaderChecksum(const void* header) {
  if (header == nullptr) return 0xFFFF;
  const auto* bytes = static_cast<const UCHAR*>(header);
  const ULONG length = (bytes[0] & 0x0Fu) * 4u;
  ULONG sum = InternetChecksumAdd(0, bytes, length < 10 ? length : 10);
  if (length > 12) sum = InternetChecksumAdd(sum, bytes + 12, length - 12);
  return InternetChecksumFinish(sum);
}
