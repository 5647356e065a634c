// The Internet checksum: a known IPv4 header, transport messages over both families, UDP's zero,
// and the update for changed words agreeing with a full computation.

#include "captures/checksums.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "captures/frame_building.h"
#include "testing/captures/builders.h"

namespace captures {
namespace {

using capture_builders::Bytes;

// Checks the checksum functions against a known IPv4 header, against verification of what they
// filled for TCP and UDP over both IP versions with even and odd payloads, against UDP's all-ones
// rule, and against an incremental update compared to a full sum. Two frame-building tests check
// the argument limits and the padding of TCP options. Frames come from build_tcp_frame and
// build_udp_frame, and transport_of finds their transport part by skipping a 14-byte Ethernet
// header and a 20- or 40-byte IP header with no options.
std::span<UINT8> transport_of(Bytes& frame, IpVersion version) {
  return std::span(frame).subspan(14 + (version == IpVersion::k4 ? 20 : 40));
}

TEST(ChecksumTest, FillsAKnownIpv4Header) {
  Bytes header{0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
               0x00, 0x00, 0xC0, 0xA8, 0x00, 0x01, 0xC0, 0xA8, 0x00, 0xC7};
  // The header's checksum field, bytes 10 and 11, starts at zero.
  fill_ipv4_header_checksum(header);
  // The filled sum for this header is 0xB861.
  EXPECT_EQ(header[10], 0xB8);
  EXPECT_EQ(header[11], 0x61);
  // A header holding its own right checksum sums to zero.
  EXPECT_EQ(internet_checksum(header), 0);
  // One bit of the source address flipped must make the check fail.
  header[15] ^= 1;
  EXPECT_NE(internet_checksum(header), 0);
}

class TransportChecksumTest : public ::testing::TestWithParam<std::tuple<IpVersion, UINT8, std::string>> {};

TEST_P(TransportChecksumTest, VerifiesWhatItFilled) {
  const auto& [version, protocol, payload] = GetParam();
  const capture_builders::Ends ends = version == IpVersion::k4 ? capture_builders::v4_ends() : capture_builders::v6_ends();
  const std::span<const UINT8> bytes(reinterpret_cast<const UINT8*>(payload.data()), payload.size());
  Bytes frame = protocol == kProtocolTcp ? build_tcp_frame(ends.client, ends.server, {1, 2, 3, 4, kTcpAck, 5, {}, bytes})
                                         : build_udp_frame(ends.client, ends.server, {1, 2, bytes});
  const std::span<UINT8> message = transport_of(frame, version);
  EXPECT_EQ(transport_checksum(ends.client.ip, ends.server.ip, protocol, message), 0);
  // With the server as source the pseudo-header differs, so the same message no longer verifies.
  EXPECT_NE(transport_checksum(ends.server.ip, ends.server.ip, protocol, message), 0);  // another pseudo-header
  message.back() ^= 0x10;
  EXPECT_NE(transport_checksum(ends.client.ip, ends.server.ip, protocol, message), 0);
}

INSTANTIATE_TEST_SUITE_P(Messages, TransportChecksumTest,
                         ::testing::Combine(::testing::Values(IpVersion::k4, IpVersion::k6),
                                            ::testing::Values(kProtocolTcp, kProtocolUdp),
                                            ::testing::Values("even", "odd")));

TEST(ChecksumTest, AUdpSumOfZeroIsSentAsAllOnes) {
  const capture_builders::Ends ends = capture_builders::v4_ends();
  const std::array<UINT8, 2> zero{0, 0};
  Bytes frame = build_udp_frame(ends.client, ends.server, {1, 2, zero});
  // Bytes 6 and 7 hold the checksum the builder filled over the zero payload; bytes 8 and 9 are
  // the payload.
  std::span<UINT8> udp = transport_of(frame, IpVersion::k4);
  // A payload word equal to the checksum without it brings the sum to all ones, whose complement is 0.
  udp[8] = udp[6];
  udp[9] = udp[7];
  // Refilling gives a sum of 0, which is written as 0xFFFF.
  fill_transport_checksum(ends.client.ip, ends.server.ip, kProtocolUdp, udp);
  EXPECT_EQ(udp[6], 0xFF);
  EXPECT_EQ(udp[7], 0xFF);
  EXPECT_EQ(transport_checksum(ends.client.ip, ends.server.ip, kProtocolUdp, udp), 0);
}

TEST(ChecksumTest, AnUpdateForChangedWordsAgreesWithTheWholeSum) {
  const capture_builders::Ends ends = capture_builders::v6_ends();
  const std::array<UINT8, 5> payload{1, 2, 3, 4, 5};
  Bytes frame = build_tcp_frame(ends.client, ends.server, {1000, 80, 7, 8, kTcpAck, 100, {}, payload});
  std::span<UINT8> tcp = transport_of(frame, IpVersion::k6);
  const Bytes before(tcp.begin(), tcp.begin() + 4);
  // The ports were 1000 (0x03E8) and 80 (0x0050); changing one byte of each gives 0x1FE8 and
  // 0x0090.
  tcp[0] = 0x1F;  // source port 8168
  tcp[3] = 0x90;  // destination port 144
  const Bytes after(tcp.begin(), tcp.begin() + 4);
  // The old checksum is read from bytes 16 and 17, TCP's checksum field, before the full refill
  // overwrites it.
  const UINT16 adjusted = adjusted_checksum(static_cast<UINT16>(tcp[16] << 8 | tcp[17]), before, after);
  fill_transport_checksum(ends.client.ip, ends.server.ip, kProtocolTcp, tcp);
  EXPECT_EQ(adjusted, static_cast<UINT16>(tcp[16] << 8 | tcp[17]));
}

TEST(FrameBuildingTest, RefusesWhatTheHeadersCannotCarry) {
  const capture_builders::Ends v4 = capture_builders::v4_ends();
  const capture_builders::Ends v6 = capture_builders::v6_ends();
  // Ends of different IP versions cannot share one header.
  EXPECT_THROW(build_udp_frame(v4.client, v6.server, {1, 2, {}}), std::invalid_argument);
  // 41 option bytes exceed the 40 that TCP's largest data offset, 15 words, leaves after the
  // 20-byte header.
  const std::vector<UINT8> options(41, 1);
  EXPECT_THROW(build_tcp_frame(v4.client, v4.server, {1, 2, 3, 4, kTcpAck, 5, options, {}}), std::invalid_argument);
  // One byte more than fits in IPv4's 65535-byte total length after the 20-byte IP and 8-byte UDP
  // headers.
  const std::vector<UINT8> payload(65535 - 20 - 8 + 1, 0);
  EXPECT_THROW(build_udp_frame(v4.client, v4.server, {1, 2, payload}), std::invalid_argument);
}

TEST(FrameBuildingTest, PadsTcpOptionsToAWord) {
  const capture_builders::Ends v4 = capture_builders::v4_ends();
  const std::array<UINT8, 3> window_scale{3, 3, 7};
  const Bytes frame = build_tcp_frame(v4.client, v4.server, {1, 2, 3, 4, kTcpSyn, 5, window_scale, {}});
  const std::optional<ParsedFrame> parsed = parse_frame(LinkType::kEthernet, frame);
  ASSERT_TRUE(parsed && parsed->tcp);
  // The 3-byte window scale option comes back padded with one zero to a whole 4-byte word.
  EXPECT_THAT(parsed->tcp->options, ::testing::ElementsAre(3, 3, 7, 0));
  EXPECT_TRUE(parsed->tcp->payload.empty());
}

}  // namespace
}  // namespace captures
