/*
 * Tests for the frame builders. They check the Ethernet and ARP layout field by field, IPv4 option
 * padding and checksum across parameterized cases, and IPv6 extension chains by walking them as a
 * receiver would. They also cover the refusals of formats that cannot carry a value, and the
 * arithmetic of even, given and seeded random MDL splits. The last test, running under the kernel
 * fixture, builds a net buffer from a frame and its splits and checks that the MDLs follow the
 * runs.
 */
#include "testing/frames/frames.h"

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "captures/checksums.h"
#include "ndis/control/shapes.h"
#include "testing/kernel/kernel_fixture.h"

namespace {

using frames::Bytes;

// Big-endian reads, matching how the builders append multi-byte fields.
uint16_t read16(const Bytes& bytes, size_t at) { return static_cast<uint16_t>((bytes[at] << 8) | bytes[at + 1]); }
uint32_t read32(const Bytes& bytes, size_t at) { return (uint32_t{read16(bytes, at)} << 16) | read16(bytes, at + 2); }

constexpr frames::Mac kLocalMac{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr frames::Mac kPeerMac{0x02, 0x00, 0x00, 0x00, 0x00, 0x02};

TEST(FramesTest, AnEthernetFrameCarriesAnArpRequestAfterItsHeader) {
  frames::Arp arp;
  arp.sender_mac = kLocalMac;
  arp.sender_ip = packet_lists::ipv4(127, 0, 0, 1);
  arp.target_ip = packet_lists::ipv4(127, 0, 0, 2);
  const Bytes frame =
      frames::ethernet({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, kLocalMac, frames::kEtherTypeArp, arp.bytes());

  // An ARP packet for IPv4 over Ethernet is 28 bytes: 8 of fixed fields, plus two 6-byte MACs and
  // two 4-byte addresses.
  ASSERT_EQ(frame.size(), frames::kEthernetHeaderBytes + 28);
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 6), Bytes(6, 0xFF));
  EXPECT_EQ(Bytes(frame.begin() + 6, frame.begin() + 12), Bytes(kLocalMac.begin(), kLocalMac.end()));
  EXPECT_EQ(read16(frame, 12), frames::kEtherTypeArp);
  // Offsets below are inside the ARP packet: sender MAC at 8, sender IP at 14, target MAC at 18,
  // target IP at 24.
  const size_t a = frames::kEthernetHeaderBytes;
  EXPECT_EQ(read16(frame, a), 1);  // Ethernet
  EXPECT_EQ(read16(frame, a + 2), 0x0800);
  EXPECT_EQ(frame[a + 4], 6);
  EXPECT_EQ(frame[a + 5], 4);
  EXPECT_EQ(read16(frame, a + 6), 1);  // request
  EXPECT_EQ(Bytes(frame.begin() + a + 8, frame.begin() + a + 14), Bytes(kLocalMac.begin(), kLocalMac.end()));
  EXPECT_EQ(read32(frame, a + 14), 0x7F000001u);
  // The target MAC was never set, so it stays all zeros.
  EXPECT_EQ(Bytes(frame.begin() + a + 18, frame.begin() + a + 24), Bytes(6, 0));
  EXPECT_EQ(read32(frame, a + 24), 0x7F000002u);
}

struct Ipv4Case {
  std::string name;
  Bytes options;
  uint16_t flags_and_offset;
  uint8_t expected_ihl;
};
void PrintTo(const Ipv4Case& c, std::ostream* out) { *out << c.name; }

class Ipv4FramesTest : public ::testing::TestWithParam<Ipv4Case> {};

TEST_P(Ipv4FramesTest, TheHeaderTakesTheOptionsPaddedToWordsAndItsChecksumHolds) {
  const Ipv4Case& c = GetParam();
  frames::Ipv4 ip;
  ip.packet =
      packet_lists::udp_packet(packet_lists::ipv4(127, 0, 0, 1), 1000, packet_lists::ipv4(127, 0, 0, 2), 2000, 0x1234)
          .packet;
  ip.packet.payload = Bytes(37, 0xAB);
  ip.options = c.options;
  ip.flags_and_offset = c.flags_and_offset;
  const Bytes packet = ip.bytes();

  // The header length in bytes is the header-word count × 4. The packet is that header, an 8-byte
  // UDP header and the 37 payload bytes.
  const size_t header = size_t{c.expected_ihl} * 4;
  EXPECT_EQ(packet[0], 0x40 | c.expected_ihl);
  ASSERT_EQ(packet.size(), header + 8 + 37);
  // The total length field counts the whole packet, header included.
  EXPECT_EQ(read16(packet, 2), packet.size());
  EXPECT_EQ(read16(packet, 4), 0x1234);
  EXPECT_EQ(read16(packet, 6), c.flags_and_offset);
  EXPECT_EQ(packet[9], packet_lists::kUdp);
  EXPECT_EQ(read32(packet, 12), 0x7F000001u);
  EXPECT_EQ(read32(packet, 16), 0x7F000002u);
  EXPECT_EQ(Bytes(packet.begin() + 20, packet.begin() + 20 + c.options.size()), c.options);
  // Between the options and the end of the header there may only be zero padding.
  EXPECT_EQ(Bytes(packet.begin() + 20 + c.options.size(), packet.begin() + header),
            Bytes(header - 20 - c.options.size(), 0));
  // Summing a header that includes a correct checksum gives zero.
  EXPECT_EQ(captures::internet_checksum(std::span(packet).first(header)), 0);  // the checksum holds
  EXPECT_EQ(read16(packet, header), 1000);  // the UDP header follows the options
  EXPECT_EQ(read16(packet, header + 2), 2000);
}

INSTANTIATE_TEST_SUITE_P(
    Options, Ipv4FramesTest,
    ::testing::Values(Ipv4Case{"None", {}, 0, 5}, Ipv4Case{"DontFragment", {}, 0x4000, 5},
                      Ipv4Case{"OneNoOperation", {0x01}, 0, 6},
                      Ipv4Case{"RouterAlert", {0x94, 0x04, 0x00, 0x00}, 0x2000 | 185, 6},
                      Ipv4Case{"RecordRouteOfSevenBytes", {0x07, 0x07, 0x04, 0x00, 0x00, 0x00, 0x00}, 0, 7},
                      Ipv4Case{"FortyBytes", Bytes(40, 0x01), 0, 15}),
    [](const ::testing::TestParamInfo<Ipv4Case>& param_info) { return param_info.param.name; });

TEST(FramesTest, MoreThanFortyBytesOfIpv4OptionsAreRefused) {
  frames::Ipv4 ip;
  ip.options = Bytes(41, 0x01);
  EXPECT_THROW(ip.bytes(), std::invalid_argument);
}

// Walks the chain as a receiver does: {type, offset, length} per extension header, then the last
// next header and where it begins.
struct Walked {
  std::vector<std::vector<size_t>> headers;
  uint8_t last = 0;
  size_t end = 0;
};

Walked walk(const Bytes& packet) {
  Walked walked;
  // Byte 6 of the fixed header is its next header, and the chain starts right after its 40 bytes.
  uint8_t type = packet[6];
  size_t at = 40;
  while (type == frames::kHopByHop || type == frames::kRouting || type == frames::kFragment ||
         type == frames::kDestinationOptions) {
    // Fragment headers have no length byte and are always 8; other headers store their length as
    // 8-byte units beyond the first.
    const size_t length = type == frames::kFragment ? 8 : (size_t{packet[at + 1]} + 1) * 8;
    walked.headers.push_back({type, at, length});
    type = packet[at];
    at += length;
  }
  walked.last = type;
  walked.end = at;
  return walked;
}

struct ChainCase {
  std::string name;
  std::vector<frames::ExtensionHeader> extensions;
  uint8_t protocol;
  std::vector<std::vector<size_t>> expected;  // {type, offset, length}
};
void PrintTo(const ChainCase& c, std::ostream* out) { *out << c.name; }

class Ipv6FramesTest : public ::testing::TestWithParam<ChainCase> {};

TEST_P(Ipv6FramesTest, TheExtensionHeadersChainInOrderToTheLastNextHeader) {
  const ChainCase& c = GetParam();
  frames::Ipv6 ip;
  ip.source[15] = 1;
  ip.destination[15] = 2;
  ip.protocol = c.protocol;
  ip.extensions = c.extensions;
  ip.payload = Bytes(13, 0xCD);
  const Bytes packet = ip.bytes();

  EXPECT_EQ(packet[0] >> 4, 6);
  EXPECT_EQ(packet[7], 64);
  // The last address bytes: the source is at 8 to 23 and the destination at 24 to 39.
  EXPECT_EQ(packet[23], 1);
  EXPECT_EQ(packet[39], 2);
  EXPECT_EQ(read16(packet, 4), packet.size() - 40);
  const Walked walked = walk(packet);
  EXPECT_EQ(walked.headers, c.expected);
  EXPECT_EQ(walked.last, c.protocol);
  // The receiver's walk must end where headers_length() says the payload starts.
  EXPECT_EQ(walked.end, ip.headers_length());
  EXPECT_EQ(Bytes(packet.begin() + static_cast<std::ptrdiff_t>(walked.end), packet.end()), ip.payload);
  for (size_t i = 0; i < c.extensions.size(); ++i) {  // each header's data right behind its first bytes
    const frames::ExtensionHeader& header = c.extensions[i];
    // Each header's data begins 2 bytes in, after the next-header byte and either the length byte
    // or the fragment's reserved byte.
    const size_t data_at = c.expected[i][1] + 2;
    EXPECT_EQ(Bytes(packet.begin() + data_at, packet.begin() + data_at + header.data.size()), header.data) << i;
  }
}

const frames::ExtensionHeader kRouter{frames::kHopByHop, {0x05, 0x02, 0x00, 0x00}};  // router alert
const frames::ExtensionHeader kSegments{frames::kRouting,
                                        {0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
const frames::ExtensionHeader kFirstFragment{frames::kFragment, frames::fragment_data(0, true, 7)};
// 10 data bytes plus 2 round up to 16.
const frames::ExtensionHeader kDestination{frames::kDestinationOptions, Bytes(10, 0x00)};

INSTANTIATE_TEST_SUITE_P(
    Chains, Ipv6FramesTest,
    ::testing::Values(ChainCase{"None", {}, packet_lists::kUdp, {}},
                      ChainCase{"HopByHop", {kRouter}, packet_lists::kTcp, {{0, 40, 8}}},
                      ChainCase{"Routing", {kSegments}, packet_lists::kUdp, {{43, 40, 32}}},
                      ChainCase{"Fragment", {kFirstFragment}, packet_lists::kUdp, {{44, 40, 8}}},
                      ChainCase{"DestinationOptions", {kDestination}, packet_lists::kUdp, {{60, 40, 16}}},
                      ChainCase{"All",
                                {kRouter, kDestination, kSegments, kFirstFragment, kDestination},
                                packet_lists::kTcp,
                                {{0, 40, 8}, {60, 48, 16}, {43, 64, 32}, {44, 96, 8}, {60, 104, 16}}},
                      ChainCase{"EndingInAnUnknownHeader",
                                {kRouter, kFirstFragment},
                                frames::kUnknownNextHeader,
                                {{0, 40, 8}, {44, 48, 8}}}),
    [](const ::testing::TestParamInfo<ChainCase>& param_info) { return param_info.param.name; });

TEST(FramesTest, AFragmentHeaderCarriesItsOffsetFlagAndIdentification) {
  frames::Ipv6 ip;
  ip.extensions = {{frames::kFragment, frames::fragment_data(185, true, 0xA1B2C3D4)}};
  const Bytes packet = ip.bytes();
  EXPECT_EQ(packet[40], packet_lists::kUdp);
  EXPECT_EQ(packet[41], 0);
  EXPECT_EQ(read16(packet, 42), (185 << 3) | 1);
  EXPECT_EQ(read32(packet, 44), 0xA1B2C3D4u);
  // The largest 13-bit offset, with no flag, fills every bit but the low three.
  EXPECT_EQ(read16(frames::fragment_data(0x1FFF, false, 0), 0), 0xFFF8);
}

TEST(FramesTest, HeadersTheFormatCannotCarryAreRefused) {
  EXPECT_THROW(frames::fragment_data(0x2000, false, 0), std::invalid_argument);
  frames::Ipv6 fragment;
  fragment.extensions = {{frames::kFragment, Bytes(5, 0)}};
  EXPECT_THROW(fragment.bytes(), std::invalid_argument);
  frames::Ipv6 long_options;
  // 2047 data bytes would need a length byte of 256.
  long_options.extensions = {{frames::kDestinationOptions, Bytes(256 * 8 - 1, 0)}};
  EXPECT_THROW(long_options.bytes(), std::invalid_argument);
  frames::Ipv6 long_payload;
  // The payload length field holds at most 65535.
  long_payload.payload = Bytes(0x10000, 0);
  EXPECT_THROW(long_payload.bytes(), std::invalid_argument);
}

struct EvenRunsCase {
  size_t length;
  size_t count;
  std::vector<ULONG> expected;
};

class EvenRunsTest : public ::testing::TestWithParam<EvenRunsCase> {};

TEST_P(EvenRunsTest, SplitsTheBytesIntoRunsAsEvenAsCanBe) {
  const EvenRunsCase& c = GetParam();
  EXPECT_EQ(frames::even_runs(c.length, c.count), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Runs, EvenRunsTest,
                         ::testing::Values(EvenRunsCase{60, 1, {}}, EvenRunsCase{60, 5, {12, 24, 36, 48}},
                                           EvenRunsCase{62, 6, {11, 22, 32, 42, 52}},
                                           EvenRunsCase{16, 16, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
                                           EvenRunsCase{3, 2, {2}}));

TEST(FramesTest, RunsOfGivenLengthsSplitAtTheirSums) {
  // A zero length yields a repeated split, an empty run between 14 and 14.
  const std::vector<size_t> lengths{14, 0, 20, 8};
  EXPECT_EQ(frames::runs_of(lengths), (std::vector<ULONG>{14, 14, 34}));
  EXPECT_EQ(frames::runs_of(std::vector<size_t>{42}), std::vector<ULONG>{});
  EXPECT_EQ(frames::runs_of(std::vector<size_t>{}), std::vector<ULONG>{});
}

TEST(FramesTest, NoRunsOrMoreRunsThanBytesAreRefused) {
  EXPECT_THROW(frames::even_runs(10, 0), std::invalid_argument);
  EXPECT_THROW(frames::even_runs(10, 11), std::invalid_argument);
  // Zero bytes cannot hold even one run, since count > length.
  EXPECT_THROW(frames::even_runs(0, 1), std::invalid_argument);
  EXPECT_THROW(frames::random_runs(10, 0, 1), std::invalid_argument);
  EXPECT_THROW(frames::random_runs(10, 11, 1), std::invalid_argument);
}

TEST(FramesTest, RandomRunsAreNonEmptyInOrderAndTheSameForASeed) {
  for (uint32_t seed = 1; seed <= 50; ++seed) {
    for (size_t count : {1u, 2u, 7u, 16u}) {
      const std::vector<ULONG> splits = frames::random_runs(100, count, seed);
      ASSERT_EQ(splits.size(), count - 1);
      ULONG previous = 0;
      for (ULONG split : splits) {
        EXPECT_GT(split, previous);
        EXPECT_LT(split, 100u);
        previous = split;
      }
      // The same seed must give the same splits again.
      EXPECT_EQ(frames::random_runs(100, count, seed), splits);
    }
  }
  // Four bytes in four runs leaves no choice: every cut is kept.
  EXPECT_EQ(frames::random_runs(4, 4, 9), (std::vector<ULONG>{1, 2, 3}));
  EXPECT_NE(frames::random_runs(1000, 5, 1), frames::random_runs(1000, 5, 2));
}

class FrameRunsTest : public testing_support::KernelTest {};

TEST_F(FrameRunsTest, AFrameInRunsBuildsANetBufferWhoseMdlsAreTheRuns) {
  frames::Ipv4 ip;
  ip.packet =
      packet_lists::tcp_packet(packet_lists::ipv4(127, 0, 0, 1), 1000, packet_lists::ipv4(127, 0, 0, 2), 80, 1).packet;
  ip.options = {0x94, 0x04, 0x00, 0x00};
  const Bytes frame = frames::ethernet(kPeerMac, kLocalMac, frames::kEtherTypeIpv4, ip.bytes());
  ndis::control::NetBufferShape shape;
  shape.bytes = frame;
  shape.mdl_splits = frames::even_runs(frame.size(), 5);
  const ndis::control::BuiltLists lists({{{shape}}});

  const NET_BUFFER* net_buffer = NET_BUFFER_LIST_FIRST_NB(lists.first());
  // The frame is 58 bytes: 58 = 5 × 11 + 3, so the first three of the five runs get 12 bytes.
  EXPECT_EQ(ndis::control::mdl_lengths(net_buffer), (std::vector<ULONG>{12, 12, 12, 11, 11}));
  EXPECT_EQ(ndis::control::data_of(net_buffer), frame);
}

}  // namespace
