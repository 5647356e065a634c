// The frame parser: good frames of each link type and protocol read to their fields, malformed
// ones refused with their fault, and no prefix of any frame read past its end.

#include "captures/frame.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "capture_fuzz/frame_fuzz_input.h"
#include "captures/frame_building.h"
#include "testing/captures/builders.h"

namespace captures {
namespace {

using capture_builders::Bytes;
using capture_builders::Ends;
using capture_builders::Side;

// Turns a payload span into a string, so that EXPECT_EQ compares it with the case's text and
// prints both readably when they differ.
std::string text_of(std::span<const UINT8> bytes) { return {bytes.begin(), bytes.end()}; }

// Only the builder's first frame is kept: the client's one datagram.
Bytes udp_frame(const Ends& ends, std::string_view payload) {
  return capture_builders::UdpExchange(ends).datagram(Side::kClient, payload).frames()[0].bytes;
}

// Takes the conversation's first frame, which the cases read as the client's data segment carrying
// `payload`.
Bytes tcp_data_frame(const Ends& ends, std::string_view payload) {
  return capture_builders::TcpConversation(ends).data(Side::kClient, payload).frames()[0].bytes;
}

// What a good frame reads to; ports and payload are the transport's (TCP or UDP).
struct GoodCase {
  // Becomes the test's name suffix, so it must hold only letters, digits and underscores.
  const char* name;
  LinkType link;
  Bytes bytes;
  UINT16 ether_type;
  std::optional<Address> source;  // none: not IP
  // Left 0 for cases that are not IP.
  UINT8 protocol = 0;
  bool fragment = false;
  // When set, the test checks only that no transport was read; ports and payload are not compared.
  bool later_fragment = false;
  UINT16 source_port = 0;
  std::string payload;
};

class GoodFrameTest : public ::testing::TestWithParam<GoodCase> {};

// Parses the case's frame and checks its parts in order. An Ethernet part must appear only on the
// Ethernet link, and an IP part exactly when the case names a source address. A later fragment
// must stop with no transport. TCP and UDP cases then compare the source port and the payload.
TEST_P(GoodFrameTest, ReadsToItsTransport) {
  const GoodCase& c = GetParam();
  std::string fault;
  const std::optional<ParsedFrame> frame = parse_frame(c.link, c.bytes, &fault);
  ASSERT_TRUE(frame) << fault;
  EXPECT_EQ(frame->ether_type, c.ether_type);
  EXPECT_EQ(frame->ethernet.has_value(), c.link == LinkType::kEthernet);
  // ASSERT rather than EXPECT, since every line below dereferences `ip`.
  ASSERT_EQ(frame->ip.has_value(), c.source.has_value());
  if (!c.source) return;
  EXPECT_EQ(frame->ip->source, *c.source);
  EXPECT_EQ(frame->ip->protocol, c.protocol);
  EXPECT_EQ(frame->ip->fragment, c.fragment);
  EXPECT_EQ(frame->ip->later_fragment, c.later_fragment);
  // A later fragment carries no transport header, so an empty transport and no TCP or UDP part are
  // what the parser must give.
  if (c.later_fragment) {
    EXPECT_TRUE(frame->transport.empty());
    EXPECT_FALSE(frame->tcp || frame->udp);
    return;
  }
  // Any other protocol, such as 59 in ipv6_no_next_header, is checked no further than its IP part.
  if (c.protocol == kProtocolTcp) {
    ASSERT_TRUE(frame->tcp);
    EXPECT_EQ(frame->tcp->source_port, c.source_port);
    EXPECT_EQ(text_of(frame->tcp->payload), c.payload);
  } else if (c.protocol == kProtocolUdp) {
    ASSERT_TRUE(frame->udp);
    EXPECT_EQ(frame->udp->source_port, c.source_port);
    EXPECT_EQ(text_of(frame->udp->payload), c.payload);
  }
}

// Every case's frame is sent by the client side, so each takes its expected source address from
// the client end.
const Ends kV4 = capture_builders::v4_ends();
const Ends kV6 = capture_builders::v6_ends();
// Used both as IPv4 options and as the body of an IPv6 extension header.
const std::array<UINT8, 4> kRouterAlert{0x94, 0x04, 0, 0};
const std::array<UINT8, 6> kLaterFragment{0x00, 0x08, 0, 0, 0, 9};  // offset 1 (8 bytes)
const std::array<UINT8, 6> kFirstFragment{0x00, 0x01, 0, 0, 0, 9};  // offset 0, more to come

// Every transport case expects source port 49152 and its own payload. Fragment cases call the
// builders' fragment helpers; the IPv6 cases stack extension headers with next-header values 0,
// 43, 44 and 60, which the parser must skip or note.
INSTANTIATE_TEST_SUITE_P(
    Frames, GoodFrameTest,
    ::testing::Values(
        GoodCase{"tcp_v4", LinkType::kEthernet, tcp_data_frame(kV4, "hello"), kEtherTypeIpv4, kV4.client.ip,
                 kProtocolTcp, false, false, 49152, "hello"},
        GoodCase{"tcp_v6", LinkType::kEthernet, tcp_data_frame(kV6, "hello"), kEtherTypeIpv6, kV6.client.ip,
                 kProtocolTcp, false, false, 49152, "hello"},
        GoodCase{"udp_v4_padded_by_the_link", LinkType::kEthernet,
                 [] {
                   Bytes frame = udp_frame(kV4, "a");
                   // Link padding after the IP packet: the parser must end the packet at its IP
                   // length, so the payload still reads "a" and not "a" followed by zeros.
                   frame.resize(60, 0);  // Ethernet's minimum
                   return frame;
                 }(),
                 kEtherTypeIpv4, kV4.client.ip, kProtocolUdp, false, false, 49152, "a"},
        GoodCase{"udp_v6_cooked", LinkType::kLinuxCooked,
                 capture_builders::on_link(LinkType::kLinuxCooked, udp_frame(kV6, "q")), kEtherTypeIpv6, kV6.client.ip,
                 kProtocolUdp, false, false, 49152, "q"},
        GoodCase{"tcp_v4_cooked2", LinkType::kLinuxCooked2,
                 capture_builders::on_link(LinkType::kLinuxCooked2, tcp_data_frame(kV4, "x")), kEtherTypeIpv4,
                 kV4.client.ip, kProtocolTcp, false, false, 49152, "x"},
        GoodCase{"udp_v4_raw", LinkType::kRawIp, capture_builders::on_link(LinkType::kRawIp, udp_frame(kV4, "r")),
                 kEtherTypeIpv4, kV4.client.ip, kProtocolUdp, false, false, 49152, "r"},
        GoodCase{"tcp_v6_raw", LinkType::kRawIp, capture_builders::on_link(LinkType::kRawIp, tcp_data_frame(kV6, "r")),
                 kEtherTypeIpv6, kV6.client.ip, kProtocolTcp, false, false, 49152, "r"},
        GoodCase{"vlan_tagged", LinkType::kEthernet, capture_builders::with_vlan_tag(udp_frame(kV4, "v"), 7),
                 kEtherTypeIpv4, kV4.client.ip, kProtocolUdp, false, false, 49152, "v"},
        GoodCase{"two_vlan_tags", LinkType::kEthernet,
                 capture_builders::with_vlan_tag(capture_builders::with_vlan_tag(udp_frame(kV4, "v"), 7), 8),
                 kEtherTypeIpv4, kV4.client.ip, kProtocolUdp, false, false, 49152, "v"},
        GoodCase{"ipv4_options", LinkType::kEthernet,
                 capture_builders::with_ipv4_options(tcp_data_frame(kV4, "o"), kRouterAlert), kEtherTypeIpv4,
                 kV4.client.ip, kProtocolTcp, false, false, 49152, "o"},
        GoodCase{"ipv4_first_fragment", LinkType::kEthernet,
                 capture_builders::as_ipv4_fragment(udp_frame(kV4, "first"), 0, true), kEtherTypeIpv4, kV4.client.ip,
                 kProtocolUdp, true, false, 49152, "first"},
        GoodCase{"ipv4_later_fragment", LinkType::kEthernet,
                 capture_builders::as_ipv4_fragment(udp_frame(kV4, "later"), 3, false), kEtherTypeIpv4, kV4.client.ip,
                 kProtocolUdp, true, true},
        GoodCase{"ipv6_options_and_routing", LinkType::kEthernet,
                 capture_builders::with_ipv6_extension(
                     capture_builders::with_ipv6_extension(
                         capture_builders::with_ipv6_extension(udp_frame(kV6, "ext"), 60, kRouterAlert), 43,
                         std::array<UINT8, 6>{0, 0}),
                     0, {}),
                 kEtherTypeIpv6, kV6.client.ip, kProtocolUdp, false, false, 49152, "ext"},
        GoodCase{"ipv6_first_fragment", LinkType::kEthernet,
                 capture_builders::with_ipv6_extension(tcp_data_frame(kV6, "f"), 44, kFirstFragment), kEtherTypeIpv6,
                 kV6.client.ip, kProtocolTcp, true, false, 49152, "f"},
        GoodCase{"ipv6_later_fragment", LinkType::kEthernet,
                 capture_builders::with_ipv6_extension(tcp_data_frame(kV6, "f"), 44, kLaterFragment), kEtherTypeIpv6,
                 kV6.client.ip, kProtocolTcp, true, true},
        GoodCase{"ipv6_no_next_header", LinkType::kEthernet,
                 [] {
                   Bytes frame = udp_frame(kV6, "");
                   // Byte 6 of the IPv6 header, behind the 14-byte Ethernet header, is the
                   // next-header byte. 59 means no next header, so the parser stops at IP with
                   // protocol 59.
                   frame[14 + 6] = 59;
                   return frame;
                 }(),
                 kEtherTypeIpv6, kV6.client.ip, 59},
        GoodCase{"other_ether_type", LinkType::kEthernet,
                 [] {
                   // With a non-IP EtherType the parser reads only the Ethernet part, and the case
                   // expects no IP part.
                   Bytes frame = udp_frame(kV4, "");
                   frame[12] = 0x88;  // LLDP
                   frame[13] = 0xCC;
                   return frame;
                 }(),
                 0x88CC, std::nullopt}),
    [](const ::testing::TestParamInfo<GoodCase>& param_info) { return std::string(param_info.param.name); });

// Each field gets a value distinct from the others, so two fields swapped or misread would show.
TEST(FrameTest, ReadsEveryTcpField) {
  // Four option bytes, already a multiple of four, so the header needs no padding and the parsed
  // options equal these bytes exactly.
  const std::array<UINT8, 4> mss{2, 4, 0x05, 0xB4};
  const std::string payload = "data";
  const Bytes bytes = build_tcp_frame(kV4.client, kV4.server,
                                      {1234, 80, 0x01020304, 0x0A0B0C0D, kTcpPsh | kTcpAck, 512, mss,
                                       std::span(reinterpret_cast<const UINT8*>(payload.data()), payload.size())});
  const std::optional<ParsedFrame> frame = parse_frame(LinkType::kEthernet, bytes);
  ASSERT_TRUE(frame && frame->tcp);
  EXPECT_EQ(frame->ethernet->source, kV4.client.mac);
  EXPECT_EQ(frame->ethernet->destination, kV4.server.mac);
  EXPECT_EQ(frame->ip->destination, kV4.server.ip);
  EXPECT_EQ(frame->tcp->source_port, 1234);
  EXPECT_EQ(frame->tcp->destination_port, 80);
  EXPECT_EQ(frame->tcp->seq, 0x01020304u);
  EXPECT_EQ(frame->tcp->ack, 0x0A0B0C0Du);
  EXPECT_EQ(frame->tcp->flags, kTcpPsh | kTcpAck);
  EXPECT_EQ(frame->tcp->window, 512);
  EXPECT_THAT(frame->tcp->options, ::testing::ElementsAreArray(mss));
  EXPECT_EQ(text_of(frame->tcp->payload), payload);
  // The network span is the frame less the 14-byte Ethernet header, since build_tcp_frame adds no
  // link padding.
  EXPECT_EQ(frame->network.size(), bytes.size() - 14);
}

// An ARP reply (operation 2) from the server to the client must give an ARP part and no IP part.
TEST(FrameTest, ReadsArp) {
  const Bytes bytes = capture_builders::arp_frame(2, kV4.server, kV4.client);
  const std::optional<ParsedFrame> frame = parse_frame(LinkType::kEthernet, bytes);
  ASSERT_TRUE(frame && frame->arp);
  EXPECT_FALSE(frame->ip);
  EXPECT_EQ(frame->arp->operation, 2);
  EXPECT_EQ(frame->arp->sender_mac, kV4.server.mac);
  EXPECT_EQ(frame->arp->sender_ip, kV4.server.ip);
  EXPECT_EQ(frame->arp->target_mac, kV4.client.mac);
  EXPECT_EQ(frame->arp->target_ip, kV4.client.ip);
}

// The solicitation carries only the source link-layer option and is sent to a multicast address.
// The advertisement names the server's own address as its target, with the server's MAC as the
// target link option.
TEST(FrameTest, ReadsNeighbourMessages) {
  const std::optional<ParsedFrame> solicitation =
      parse_frame(LinkType::kEthernet, capture_builders::neighbor_solicitation(kV6.client, kV6.server));
  ASSERT_TRUE(solicitation && solicitation->neighbor);
  EXPECT_EQ(solicitation->neighbor->type, kNeighborSolicitation);
  EXPECT_EQ(solicitation->neighbor->target, kV6.server.ip);
  EXPECT_EQ(solicitation->neighbor->source_link, kV6.client.mac);
  EXPECT_FALSE(solicitation->neighbor->target_link);
  EXPECT_TRUE(solicitation->ip->destination.is_multicast());

  const std::optional<ParsedFrame> advertisement =
      parse_frame(LinkType::kEthernet, capture_builders::neighbor_advertisement(kV6.server, kV6.client));
  ASSERT_TRUE(advertisement && advertisement->neighbor);
  EXPECT_EQ(advertisement->neighbor->type, kNeighborAdvertisement);
  EXPECT_EQ(advertisement->neighbor->target, kV6.server.ip);
  EXPECT_EQ(advertisement->neighbor->target_link, kV6.server.mac);
}

// A first fragment of 8 or 16 bytes of TCP ends inside its transport header: it stops at its IP
// part, a fragment still, where a whole packet of those bytes is refused. One that holds its UDP
// header whole reads it.
TEST(FrameTest, AFirstFragmentEndingInsideItsTransportHeaderStopsAtItsIpPart) {
  struct Case {
    const char* name;
    Bytes frame;
    // Bytes of the IP payload each fragment carries.
    size_t data_per_fragment;
    // Whether those bytes hold the whole transport header.
    bool header_whole;
  };
  // TCP's 20-byte minimum header does not fit in 8 or 16 bytes, while UDP's 8-byte header fits 8
  // bytes exactly.
  const std::vector<Case> cases = {
      {"IPv4 TCP, 8 bytes", tcp_data_frame(kV4, "hello"), 8, false},
      {"IPv4 TCP, 16 bytes", tcp_data_frame(kV4, "hello"), 16, false},
      {"IPv6 TCP, 8 bytes", tcp_data_frame(kV6, "hello"), 8, false},
      {"IPv6 UDP, 8 bytes", udp_frame(kV6, "hello"), 8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes first =
        capture_builders::fragmented({{capture_builders::kStartNs, c.frame}}, 0, c.data_per_fragment, 0x77)[0].bytes;
    std::string fault;
    const std::optional<ParsedFrame> frame = parse_frame(LinkType::kEthernet, first, &fault);
    ASSERT_TRUE(frame) << fault;
    ASSERT_TRUE(frame->ip && frame->ip->fragment_part);
    EXPECT_TRUE(frame->ip->fragment_part->more);
    EXPECT_FALSE(frame->ip->later_fragment);
    EXPECT_FALSE(frame->tcp);
    EXPECT_EQ(frame->udp.has_value(), c.header_whole);
    // With the header cut off, the transport stays empty rather than holding a partial header.
    EXPECT_EQ(frame->transport.empty(), !c.header_whole);
  }
}

class MalformedFrameTest : public ::testing::TestWithParam<capture_builders::MalformedFrame> {};

// Each malformed frame from the shared table must be refused, and the fault text must match
// exactly.
TEST_P(MalformedFrameTest, IsRefusedWithItsFault) {
  std::string fault;
  EXPECT_FALSE(parse_frame(GetParam().link, GetParam().bytes, &fault));
  EXPECT_EQ(fault, GetParam().fault);
}

INSTANTIATE_TEST_SUITE_P(Frames, MalformedFrameTest, ::testing::ValuesIn(capture_builders::malformed_frames()),
                         [](const ::testing::TestParamInfo<capture_builders::MalformedFrame>& param_info) {
                           std::string name = param_info.param.name;
                           // Test names may hold only letters, digits and underscores, so every
                           // other character becomes '_'. The unsigned char cast keeps isalnum
                           // defined for bytes above 127.
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

// Every prefix of every sample, each in a buffer of its own size, so that a read past it stops
// under AddressSanitizer.
TEST(FrameTest, NoPrefixIsReadPastItsEnd) {
  for (const auto& [name, input] : capture_builders::sample_frame_fuzz_inputs()) {
    const capture_fuzz::FrameFuzzInput sample = capture_fuzz::decode_frame_fuzz_input(input);
    // Sizes run from 0 through the whole frame, so the empty frame is tried as well.
    for (size_t size = 0; size <= sample.frame.size(); ++size) {
      const Bytes prefix(sample.frame.begin(), sample.frame.begin() + static_cast<std::ptrdiff_t>(size));
      std::string fault;
      const std::optional<ParsedFrame> frame = parse_frame(sample.link, prefix, &fault);
      // Each prefix must either parse or be refused with a fault; nullopt with an empty fault
      // fails the check.
      EXPECT_TRUE(frame || !fault.empty()) << name << " cut to " << size;
    }
  }
}

// The IPv6 text compresses its zero run. The limited broadcast address counts as multicast here,
// as Address::is_multicast defines it.
TEST(AddressTest, WritesItsText) {
  EXPECT_EQ(kV4.client.ip.text(), "192.0.2.10");
  EXPECT_EQ(kV6.server.ip.text(), "2001:db8:1::20");
  EXPECT_TRUE(Address::v4(224, 0, 0, 251).is_multicast());
  EXPECT_TRUE(Address::v4(255, 255, 255, 255).is_multicast());
  EXPECT_FALSE(kV4.client.ip.is_multicast());
}

}  // namespace
}  // namespace captures
