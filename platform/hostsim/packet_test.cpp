/*
 * Checks build_packet by reading back its bytes: header sizes per family, the IPv4 header
 * checksum, the transport checksum over the pseudo-header, both ports, the TCP flag byte and where
 * the payload sits. A parameterized suite runs one test over four protocol and family shapes, and
 * a separate test checks that mixed families throw.
 */
#include "packet.h"

#include <gtest/gtest.h>

namespace {

// The ones'-complement sum over the bytes, with the pseudo-header's when given: 0xFFFF for a
// packet whose checksum is right.
UINT16 checksum_total(const std::vector<UINT8>& bytes, size_t from, size_t to, UINT32 sum) {
  // Adds big-endian 16-bit words starting at `from`. An odd length leaves one byte, which is added
  // as a high byte padded with zero; for 7 bytes, that is three words and then byte 6 << 8.
  for (size_t i = from; i + 1 < to; i += 2) sum += (UINT32{bytes[i]} << 8) | bytes[i + 1];
  if ((to - from) % 2 != 0) sum += UINT32{bytes[to - 1]} << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  // The carry-folding loop leaves the sum within 16 bits, so the cast loses nothing.
  return static_cast<UINT16>(sum);
}

UINT32 pseudo_header_sum(const std::vector<UINT8>& b, bool v4, UINT8 protocol, size_t transport_length) {
  UINT32 sum = 0;
  // The IPv4 source and destination addresses start at offset 12 and span 8 bytes; the IPv6 ones
  // start at offset 8 and span 32.
  const size_t from = v4 ? 12 : 8;
  const size_t length = v4 ? 8 : 32;
  for (size_t i = from; i < from + length; i += 2) sum += (UINT32{b[i]} << 8) | b[i + 1];
  // The protocol and the transport length are added as plain values; checksum_total folds any
  // carry later.
  return sum + protocol + static_cast<UINT32>(transport_length);
}

struct PacketCase {
  const char* name;
  hostsim::Protocol protocol;
  const char* source;
  const char* destination;
  size_t payload;  // odd sizes test the padding of the sum
  ULONG ip_header, transport_header;
};

class PacketTest : public ::testing::TestWithParam<PacketCase> {};

TEST_P(PacketTest, HeadersCarryTheEndpointsAndValidChecksums) {
  const PacketCase& c = GetParam();
  std::vector<UINT8> payload(c.payload, 0x5A);
  hostsim::PacketBytes p = hostsim::build_packet(c.protocol, *hostsim::Endpoint::parse(c.source),
                                                 *hostsim::Endpoint::parse(c.destination), hostsim::kTcpSyn, payload);
  // The family is judged from the IP header size: 20 bytes for IPv4, 40 for IPv6.
  const bool v4 = p.ip_header_size == 20;
  EXPECT_EQ(p.ip_header_size, c.ip_header);
  EXPECT_EQ(p.transport_header_size, c.transport_header);
  ASSERT_EQ(p.bytes.size(), c.ip_header + c.transport_header + c.payload);
  const std::vector<UINT8>& b = p.bytes;
  if (v4) {
    // Only IPv4 has a header checksum; a correct header summed together with its stored checksum
    // gives 0xFFFF.
    EXPECT_EQ(checksum_total(b, 0, 20, 0), 0xFFFF);
  }
  const size_t t = p.ip_header_size;
  const size_t transport_length = b.size() - t;
  const UINT8 protocol = static_cast<UINT8>(c.protocol);
  EXPECT_EQ(checksum_total(b, t, b.size(), pseudo_header_sum(b, v4, protocol, transport_length)), 0xFFFF);
  // The ports are the first two big-endian 16-bit fields in both TCP and UDP headers.
  EXPECT_EQ((b[t] << 8) | b[t + 1], hostsim::Endpoint::parse(c.source)->port);
  EXPECT_EQ((b[t + 2] << 8) | b[t + 3], hostsim::Endpoint::parse(c.destination)->port);
  if (c.protocol == hostsim::Protocol::kTcp) {
    // Byte 13 of the TCP header holds the flag bits.
    EXPECT_EQ(b[t + 13], hostsim::kTcpSyn);
  }
  EXPECT_EQ(std::vector<UINT8>(b.begin() + t + c.transport_header, b.end()), payload);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, PacketTest,
    ::testing::Values(PacketCase{"TcpV4", hostsim::Protocol::kTcp, "10.0.0.1:1025", "10.0.0.2:80", 0, 20, 20},
                      PacketCase{"UdpV4Odd", hostsim::Protocol::kUdp, "10.0.0.1:53", "10.0.0.2:5353", 7, 20, 8},
                      PacketCase{"TcpV6", hostsim::Protocol::kTcp, "[2001:db8::1]:1025", "[2001:db8::2]:443", 33, 40,
                                 20},
                      PacketCase{"UdpV6", hostsim::Protocol::kUdp, "[fe80::1]:546", "[ff02::1:2]:547", 12, 40, 8}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(PacketShapeTest, EndpointsOfTwoFamiliesAreRefused) {
  EXPECT_THROW(hostsim::build_packet(hostsim::Protocol::kUdp, *hostsim::Endpoint::parse("10.0.0.1:1"),
                                     *hostsim::Endpoint::parse("[::1]:1"), 0, {}),
               std::invalid_argument);
}

}  // namespace
