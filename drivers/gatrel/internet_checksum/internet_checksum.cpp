// The Internet checksum, summed 32 bits at a time.
//
// Kernel mode, any IRQL.

#include "internet_checksum/internet_checksum.h"

#include <cstring>

namespace {

ULONG fold(ULONG64 sum) {
  while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<ULONG>(sum);
}

}  // namespace

// Each 32-bit word read as it lies in memory holds two 16-bit words, and the end-around carry makes
// the folded sum of the 32-bit words the sum of the 16-bit ones: the carries out of the low half are
// added back when the halves are folded. A 64-bit total cannot overflow below 2^32 words.
ULONG InternetChecksumAdd(ULONG sum, const void* data, SIZE_T length) {
  const auto* bytes = static_cast<const UCHAR*>(data);
  ULONG64 total = sum;
  SIZE_T i = 0;
  for (; i + 4 <= length; i += 4) {
    ULONG word;
    std::memcpy(&word, bytes + i, sizeof word);
    total += word;
  }
  if (i + 2 <= length) {
    USHORT half;
    std::memcpy(&half, bytes + i, sizeof half);
    total += half;
    i += 2;
  }
  if (i < length) {
    const UCHAR last[2] = {bytes[i], 0};
    USHORT half;
    std::memcpy(&half, last, sizeof half);
    total += half;
  }
  return fold(total);
}

ULONG InternetChecksumAddPseudoHeader(ULONG sum, const UCHAR* ipv4_header, UCHAR protocol, ULONG length) {
  UCHAR pseudo[12];
  std::memcpy(pseudo, ipv4_header + 12, 8);
  pseudo[8] = 0;
  pseudo[9] = protocol;
  pseudo[10] = static_cast<UCHAR>(length >> 8);
  pseudo[11] = static_cast<UCHAR>(length);
  return InternetChecksumAdd(sum, pseudo, sizeof pseudo);
}

USHORT InternetChecksumFinish(ULONG sum) {
  const auto checksum = static_cast<USHORT>(~fold(sum) & 0xFFFF);
  return checksum != 0 ? checksum : 0xFFFF;
}
