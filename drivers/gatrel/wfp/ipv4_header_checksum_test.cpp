/*
 * Tests IPv4HeaderChecksum on headers whose checksums are known. Each result is copied into bytes
 * 10 and 11 as the driver stores it and compared byte for byte. The filled header is then checked
 * by an independent one's complement fold, which must give 0xFFFF. A null header must give 0xFFFF
 * too.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "wfp/ipv4_header_checksum.h"

namespace {

// The one's complement sum of the header's words, checksum included: 0xFFFF for a valid header.
unsigned folded_sum(const std::vector<unsigned char>& header) {
  unsigned sum = 0;
  // Words are read in native order; a one's complement sum gives the same bytes in either order,
  // so the check does not depend on the host's byte order.
  for (size_t i = 0; i + 1 < header.size(); i += 2) {
    unsigned short word;
    std::memcpy(&word, header.data() + i, sizeof word);
    sum += word;
  }
  while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum;
}

struct ChecksumCase {
  const char* name;
  std::vector<unsigned char> header;
  unsigned char expected[2];  // bytes 10 and 11 as stored
};

TEST(IPv4HeaderChecksumTest, TheChecksumIsStoredInTheHeadersOwnByteOrderWhateverWasThere) {
  const ChecksumCase cases[] = {
      {"checksum field cleared",
       {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11, 0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8,
        0x00, 0xc7},
       {0xb8, 0x61}},
      {"an old checksum is left out of the sum",
       {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11, 0x12, 0x34, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8,
        0x00, 0xc7},
       {0xb8, 0x61}},
      {"options count (IHL 6)",
       {0x46, 0x00, 0x00, 0x18, 0x00, 0x01, 0x00, 0x00, 0x40, 0x06, 0x00, 0x00, 0x0a, 0x00, 0x00, 0x01, 0x0a, 0x00,
        0x00, 0x02, 0x01, 0x01, 0x01, 0x00},
       {0x63, 0xdc}},
      // The other words fold to 0xFFFF: the complement 0 is given as 0xFFFF.
      {"a zero result", {0x45, 0x00, 0xba, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0xff, 0xff}},
  };
  for (const ChecksumCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned char> header = c.header;
    const unsigned short checksum = IPv4HeaderChecksum(header.data());
    // Stored exactly as returned, without a byte swap, which is what the expected bytes assume.
    std::memcpy(header.data() + 10, &checksum, sizeof checksum);
    EXPECT_EQ(header[10], c.expected[0]);
    EXPECT_EQ(header[11], c.expected[1]);
    if (checksum != 0xFFFF) {
      EXPECT_EQ(folded_sum(header), 0xFFFFu);
    }
  }
}

TEST(IPv4HeaderChecksumTest, ANullHeaderGives0xFFFF) { EXPECT_EQ(IPv4HeaderChecksum(nullptr), 0xFFFF); }

}  // namespace
