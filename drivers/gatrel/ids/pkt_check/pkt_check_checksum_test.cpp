#include <gtest/gtest.h>

#include <string>

#include "pkt_check_test_support.h"

namespace {

using namespace pkt_check_testing;

struct ScapyDatagram {
  const char* name;
  const char* hex;
  unsigned checksum;  // the transport checksum scapy computed, network order
};

const ScapyDatagram kScapyDatagrams[] = {
#include "scapy_checksums.inc"
};

Bytes from_hex(const std::string& hex) {
  Bytes bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

struct ChecksumField {
  ULONG code;
  size_t offset;
};
ChecksumField checksum_field(uint8_t protocol) {
  switch (protocol) {
    case 1:
      return {0x2200002, 2};
    case 6:
      return {0x4200003, 16};
    default:
      return {0x3200003, 6};
  }
}

// TCP, UDP and ICMP datagrams of odd and even lengths as scapy built them: the checks take scapy's
// checksums as right, compute the same ones, and find any other value wrong by the difference.
TEST(PktCheckChecksumTest, TransportChecksumsAgreeWithScapys) {
  for (const ScapyDatagram& datagram : kScapyDatagrams) {
    SCOPED_TRACE(datagram.name);
    const Bytes packet = from_hex(datagram.hex);
    ASSERT_GE(packet.size(), 20u);
    ExpectCheck(packet, {});

    const size_t header_length = (packet[0] & 0x0F) * 4u;
    const ChecksumField field = checksum_field(packet[9]);
    const size_t at = header_length + field.offset;
    EXPECT_EQ(get16(packet, at), datagram.checksum);
    Bytes recomputed = packet;
    Datagram::fill_transport_checksum(recomputed.data(), recomputed.data() + header_length,
                                      recomputed.size() - header_length);
    EXPECT_EQ(get16(recomputed, at), datagram.checksum);

    for (const unsigned stored : {datagram.checksum ^ 0x0001u, datagram.checksum ^ 0x8000u, 0x1234u}) {
      if (stored == datagram.checksum) continue;
      Bytes wrong = packet;
      put16(wrong, at, stored);
      ExpectCheck(wrong, {field.code, residue(datagram.checksum, stored), 0, ""});
    }
  }
}

}  // namespace
