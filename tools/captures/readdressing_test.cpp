// Re-addressing: IPv4 and IPv6 conversations of each link type moved onto the host's and its
// peer's addresses as Ethernet frames, ports mapped, checksums right (computed again here, and by
// tshark where it is installed); ARP and neighbour messages following their ends; multicast,
// fragments and UDP without a checksum; and the frames it refuses.

#include "captures/readdressing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "captures/checksums.h"
#include "testing/captures/builders.h"
#include "testing/captures/tshark.h"
#include "testing/support/fuzz_seeds.h"
#include "testing/support/scratch.h"

namespace captures {
namespace {

using capture_builders::Bytes;
using capture_builders::Ends;
using capture_builders::Side;

// Host and peer share the same MAC in both families; the peer's IPv6 address ends in ab:cd:09,
// which names its solicited-node group below.
const EndAddressing kHostV4{Address::v4(203, 0, 113, 5), {0x02, 0, 0, 0, 0x01, 0x05}};
const EndAddressing kPeerV4{Address::v4(203, 0, 113, 9), {0x02, 0, 0, 0, 0x01, 0x09}};
const EndAddressing kHostV6{Address::v6({0x20, 0x01, 0x0D, 0xB8, 0, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x05}),
                            {0x02, 0, 0, 0, 0x01, 0x05}};
const EndAddressing kPeerV6{Address::v6({0x20, 0x01, 0x0D, 0xB8, 0, 0x02, 0, 0, 0, 0, 0, 0, 0, 0xAB, 0xCD, 0x09}),
                            {0x02, 0, 0, 0, 0x01, 0x09}};

// Fills host, peer, port_map and host_is_source in that order; peer_port_map and keep_source_mac
// stay at their defaults.
Readdressing host_serving(IpVersion version, bool host_is_source, std::optional<std::pair<UINT16, UINT16>> map = {}) {
  const bool v4 = version == IpVersion::k4;
  return {v4 ? kHostV4 : kHostV6, v4 ? kPeerV4 : kPeerV6, map, host_is_source};
}

// A parse failure is a non-fatal expectation showing the fault, and the test goes on with an empty
// ParsedFrame.
ParsedFrame parsed(LinkType link, std::span<const UINT8> bytes) {
  std::string fault;
  std::optional<ParsedFrame> frame = parse_frame(link, bytes, &fault);
  EXPECT_TRUE(frame) << fault;
  return frame.value_or(ParsedFrame{});
}

// The rewritten frame parsed again, its checksums verified by computing them over it.
ParsedFrame checked(std::span<const UINT8> bytes) {
  ParsedFrame frame = parsed(LinkType::kEthernet, bytes);
  if (!frame.ip) return frame;
  // A correct IPv4 header checksum makes the sum over the IHL times 4 header bytes come to 0.
  if (frame.ip->source.version == IpVersion::k4) {
    EXPECT_EQ(internet_checksum(frame.network.first(size_t{frame.network[0] & 0x0Fu} * 4)), 0) << "IPv4 header";
  }
  // A fragment's transport checksum covers bytes it does not hold, so it is checked only for whole
  // packets.
  if (checksum_offset(frame.ip->protocol) && !frame.ip->fragment) {
    EXPECT_EQ(transport_checksum(frame.ip->source, frame.ip->destination, frame.ip->protocol, frame.transport), 0)
        << "transport";
  }
  return frame;
}

// A conversation on each link type and family, every frame rewritten; the served port 80 becomes
// 8080 on the host's side, the client's port stays.
struct ConversationCase {
  // Used as the instantiated test's name.
  const char* name;
  LinkType link;
  IpVersion version;
  // True picks a TCP conversation, false a UDP exchange.
  bool tcp;
};

class ReaddressConversationTest : public ::testing::TestWithParam<ConversationCase> {};

TEST_P(ReaddressConversationTest, MovesEveryFrameOntoTheHostAndPeer) {
  const ConversationCase& c = GetParam();
  // The builders' ends give the recorded addresses and the client port compared against below.
  const Ends ends = c.version == IpVersion::k4 ? capture_builders::v4_ends() : capture_builders::v6_ends();
  // TCP: handshake, data each way, a server FIN and a client RST; UDP: one datagram each way.
  const std::vector<CapturedFrame> frames =
      c.tcp
          ? capture_builders::TcpConversation(ends)
                .handshake()
                .data(Side::kClient, "request")
                .data(Side::kServer, "response")
                .fin(Side::kServer)
                .rst(Side::kClient)
                .frames()
          : capture_builders::UdpExchange(ends).datagram(Side::kClient, "q").datagram(Side::kServer, "answer").frames();
  testing_support::ScratchDir scratch;
  {
    // The writer lives in an inner scope so the capture is closed before tshark reads it.
    CaptureWriter writer(scratch / "out.pcap");
    // on_link re-frames each recorded frame for the case's link type, so readdress also has to
    // strip cooked and raw headers.
    for (const CapturedFrame& captured : capture_builders::on_link(c.link, frames)) {
      const ParsedFrame frame = parsed(c.link, captured.bytes);
      // The protected host serves: it is the source of what leaves the server's port.
      const bool host_is_source = (frame.tcp ? frame.tcp->source_port : frame.udp->source_port) == 80;
      std::string fault;
      const std::optional<Bytes> out =
          readdress(frame, host_serving(c.version, host_is_source, std::pair<UINT16, UINT16>{80, 8080}), &fault);
      ASSERT_TRUE(out) << fault;
      writer.write(captured.time_ns, *out);

      const ParsedFrame moved = checked(*out);
      // Expected ends come from an unmapped Readdressing; the port map does not change addresses.
      const EndAddressing& source =
          host_is_source ? host_serving(c.version, true).host : host_serving(c.version, true).peer;
      const EndAddressing& destination =
          host_is_source ? host_serving(c.version, true).peer : host_serving(c.version, true).host;
      EXPECT_EQ(moved.ethernet->source, source.mac);
      EXPECT_EQ(moved.ethernet->destination, destination.mac);
      EXPECT_EQ(moved.ip->source, source.ip);
      EXPECT_EQ(moved.ip->destination, destination.ip);
      // 0 marks the host's port as the source port, 1 as the destination port.
      const UINT16 host_port = host_is_source ? 0 : 1;
      if (c.tcp) {
        EXPECT_EQ(host_port == 0 ? moved.tcp->source_port : moved.tcp->destination_port, 8080);
        // The client's port is not the recorded 80, so it passes unchanged.
        EXPECT_EQ(host_port == 0 ? moved.tcp->destination_port : moved.tcp->source_port, ends.client_port);
        // Sequence numbers, flags, options and payload pass untouched; only addresses, ports and
        // checksums change.
        EXPECT_EQ(moved.tcp->seq, frame.tcp->seq);
        EXPECT_EQ(moved.tcp->flags, frame.tcp->flags);
        EXPECT_THAT(moved.tcp->options, ::testing::ElementsAreArray(frame.tcp->options));
        EXPECT_THAT(moved.tcp->payload, ::testing::ElementsAreArray(frame.tcp->payload));
      } else {
        EXPECT_EQ(host_port == 0 ? moved.udp->source_port : moved.udp->destination_port, 8080);
        EXPECT_THAT(moved.udp->payload, ::testing::ElementsAreArray(frame.udp->payload));
      }
    }
    writer.close();
  }
  // nullopt means tshark is not installed, and the test is skipped after its own checks have run.
  const std::optional<std::vector<std::string>> problems = capture_builders::tshark_problems(scratch / "out.pcap");
  if (!problems) {
    GTEST_SKIP() << capture_builders::kNoTshark;
  }
  EXPECT_THAT(*problems, ::testing::IsEmpty());
}

// Nine cases: each family with TCP and UDP on Ethernet, and a sample of cooked, cooked v2 and raw
// IP links.
INSTANTIATE_TEST_SUITE_P(
    Conversations, ReaddressConversationTest,
    ::testing::Values(ConversationCase{"tcp_v4_ethernet", LinkType::kEthernet, IpVersion::k4, true},
                      ConversationCase{"tcp_v6_ethernet", LinkType::kEthernet, IpVersion::k6, true},
                      ConversationCase{"udp_v4_ethernet", LinkType::kEthernet, IpVersion::k4, false},
                      ConversationCase{"udp_v6_ethernet", LinkType::kEthernet, IpVersion::k6, false},
                      ConversationCase{"tcp_v4_cooked", LinkType::kLinuxCooked, IpVersion::k4, true},
                      ConversationCase{"udp_v6_cooked", LinkType::kLinuxCooked, IpVersion::k6, false},
                      ConversationCase{"tcp_v6_cooked2", LinkType::kLinuxCooked2, IpVersion::k6, true},
                      ConversationCase{"tcp_v4_raw", LinkType::kRawIp, IpVersion::k4, true},
                      ConversationCase{"udp_v6_raw", LinkType::kRawIp, IpVersion::k6, false}),
    [](const ::testing::TestParamInfo<ConversationCase>& param_info) { return std::string(param_info.param.name); });

// port_map changes only a host port equal to its recorded value.
TEST(ReaddressTest, KeepsTheClientsPortAndOtherPortsOfTheHost) {
  const Ends ends = capture_builders::v4_ends();
  const Bytes bytes = capture_builders::TcpConversation(ends).data(Side::kClient, "x").frames()[0].bytes;
  // The host is the client here: its port 49152 is not the mapped one.
  const std::optional<Bytes> out = readdress(parsed(LinkType::kEthernet, bytes),
                                             host_serving(IpVersion::k4, true, std::pair<UINT16, UINT16>{80, 8080}));
  ASSERT_TRUE(out);
  const ParsedFrame moved = checked(*out);
  EXPECT_EQ(moved.tcp->source_port, ends.client_port);
  // No peer_port_map is set, so the peer's port 80 stays.
  EXPECT_EQ(moved.tcp->destination_port, 80);
}

// peer_port_map renumbers the peer's port whichever direction the frame goes.
TEST(ReaddressTest, MapsThePeersServerPortBothWays) {
  const Ends ends = capture_builders::v4_ends();
  capture_builders::TcpConversation conversation(ends);
  conversation.data(Side::kClient, "x").data(Side::kServer, "y");
  Readdressing how = host_serving(IpVersion::k4, true);
  how.peer_port_map = std::pair<UINT16, UINT16>{80, 8080};
  // The host is the client: what it sends goes to the peer's new port, what comes back comes from it.
  const ParsedFrame sent = checked(*readdress(parsed(LinkType::kEthernet, conversation.frames()[0].bytes), how));
  EXPECT_EQ(sent.tcp->source_port, ends.client_port);
  EXPECT_EQ(sent.tcp->destination_port, 8080);
  // Frame 1 comes back from the server, so the host is now the destination and the peer's source
  // port is mapped.
  how.host_is_source = false;
  const ParsedFrame received = checked(*readdress(parsed(LinkType::kEthernet, conversation.frames()[1].bytes), how));
  EXPECT_EQ(received.tcp->source_port, 8080);
  EXPECT_EQ(received.tcp->destination_port, ends.client_port);
}

TEST(ReaddressTest, DropsAVlanTagAndKeepsIpv4Options) {
  // A 4-byte IPv4 option, making a 24-byte header whose first byte is 0x46.
  const std::array<UINT8, 4> router_alert{0x94, 0x04, 0, 0};
  const Bytes bytes = capture_builders::with_vlan_tag(
      capture_builders::with_ipv4_options(
          capture_builders::UdpExchange(capture_builders::v4_ends()).datagram(Side::kClient, "o").frames()[0].bytes,
          router_alert),
      9);
  // The host is the destination of the client's datagram.
  const std::optional<Bytes> out = readdress(parsed(LinkType::kEthernet, bytes), host_serving(IpVersion::k4, false));
  ASSERT_TRUE(out);
  const ParsedFrame moved = checked(*out);
  // The VLAN tag is gone: the frame carries IPv4 straight after the Ethernet header.
  EXPECT_EQ(moved.ether_type, kEtherTypeIpv4);
  EXPECT_EQ(moved.network[0], 0x46);  // the options stay in the header
  EXPECT_EQ(moved.ip->destination, kHostV4.ip);
}

TEST(ReaddressTest, MovesArpOntoItsEnds) {
  const Ends ends = capture_builders::v4_ends();
  // A request from the client end, moved onto the host as sender and the peer as target.
  const std::optional<Bytes> request =
      readdress(parsed(LinkType::kEthernet, capture_builders::arp_frame(1, ends.client, ends.server)),
                host_serving(IpVersion::k4, true));
  ASSERT_TRUE(request);
  const ParsedFrame asked = checked(*request);
  // A broadcast request stays broadcast.
  EXPECT_EQ(asked.ethernet->destination, (Mac{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(asked.ethernet->source, kHostV4.mac);
  EXPECT_EQ(asked.arp->sender_mac, kHostV4.mac);
  EXPECT_EQ(asked.arp->sender_ip, kHostV4.ip);
  // The recorded request's zero target MAC stays zero.
  EXPECT_EQ(asked.arp->target_mac, Mac{});
  EXPECT_EQ(asked.arp->target_ip, kPeerV4.ip);

  // A reply recorded on a cooked link with no Ethernet header; the host is its destination, so the
  // sender becomes the peer.
  const std::optional<Bytes> reply = readdress(
      parsed(
          LinkType::kLinuxCooked,
          capture_builders::on_link(LinkType::kLinuxCooked, capture_builders::arp_frame(2, ends.server, ends.client))),
      host_serving(IpVersion::k4, false));
  ASSERT_TRUE(reply);
  const ParsedFrame answered = checked(*reply);
  // A reply is not broadcast: it goes to the destination end's MAC.
  EXPECT_EQ(answered.ethernet->destination, kHostV4.mac);
  EXPECT_EQ(answered.arp->sender_ip, kPeerV4.ip);
  EXPECT_EQ(answered.arp->sender_mac, kPeerV4.mac);
  EXPECT_EQ(answered.arp->target_ip, kHostV4.ip);
  // A reply's nonzero target MAC follows the target end.
  EXPECT_EQ(answered.arp->target_mac, kHostV4.mac);
}

// Another station answering for the peer's address keeps its own MAC, on any link type; the
// addresses and the target still follow their ends.
TEST(ReaddressTest, AnArpSenderMayKeepItsOwnMac) {
  const Ends ends = capture_builders::v4_ends();
  // A station holding the server's address but its own MAC.
  const EndAddressing station{ends.server.ip, {0x02, 0, 0, 0, 0x0E, 0x0E}};
  Readdressing how = host_serving(IpVersion::k4, false);
  how.keep_source_mac = true;
  for (const LinkType link : {LinkType::kEthernet, LinkType::kLinuxCooked}) {
    // Shows which link type failed.
    SCOPED_TRACE(static_cast<int>(link));
    const Bytes recorded = capture_builders::on_link(link, capture_builders::arp_frame(2, station, ends.client));
    const std::optional<Bytes> reply = readdress(parsed(link, recorded), how);
    ASSERT_TRUE(reply);
    const ParsedFrame answered = checked(*reply);
    // On Ethernet the recorded frame source is kept, on the cooked link the ARP sender MAC; both
    // are the station's.
    EXPECT_EQ(answered.ethernet->source, station.mac);
    EXPECT_EQ(answered.ethernet->destination, kHostV4.mac);
    EXPECT_EQ(answered.arp->sender_mac, station.mac);
    EXPECT_EQ(answered.arp->sender_ip, kPeerV4.ip);
    EXPECT_EQ(answered.arp->target_mac, kHostV4.mac);
    EXPECT_EQ(answered.arp->target_ip, kHostV4.ip);
  }
}

TEST(ReaddressTest, MovesNeighbourMessagesOntoTheirEnds) {
  const Ends ends = capture_builders::v6_ends();
  // The client solicits the server; with the host as source the target, not the IP source, follows
  // the destination end, the peer.
  const std::optional<Bytes> solicitation =
      readdress(parsed(LinkType::kEthernet, capture_builders::neighbor_solicitation(ends.client, ends.server)),
                host_serving(IpVersion::k6, true));
  ASSERT_TRUE(solicitation);
  const ParsedFrame asked = checked(*solicitation);
  EXPECT_EQ(asked.neighbor->target, kPeerV6.ip);
  // The source link-layer option takes the source end's MAC.
  EXPECT_EQ(asked.neighbor->source_link, kHostV6.mac);
  EXPECT_EQ(asked.ip->source, kHostV6.ip);
  // The solicited-node group of the new target, and its MAC.
  EXPECT_EQ(asked.ip->destination.text(), "ff02::1:ffab:cd09");
  // 33:33 and the group's last four bytes.
  EXPECT_EQ(asked.ethernet->destination, (Mac{0x33, 0x33, 0xFF, 0xAB, 0xCD, 0x09}));

  // The server advertises itself to the client, so its target equals the IP source and follows the
  // source end, here the peer.
  const std::optional<Bytes> advertisement =
      readdress(parsed(LinkType::kEthernet, capture_builders::neighbor_advertisement(ends.server, ends.client)),
                host_serving(IpVersion::k6, false));
  ASSERT_TRUE(advertisement);
  const ParsedFrame answered = checked(*advertisement);
  EXPECT_EQ(answered.neighbor->target, kPeerV6.ip);
  EXPECT_EQ(answered.neighbor->target_link, kPeerV6.mac);
  EXPECT_EQ(answered.ip->destination, kHostV6.ip);
  // A unicast destination goes to the host's own MAC.
  EXPECT_EQ(answered.ethernet->destination, kHostV6.mac);
}

TEST(ReaddressTest, KeepsAMulticastDestination) {
  Ends ends = capture_builders::v4_ends();
  // A multicast destination, which readdress must keep.
  ends.server.ip = Address::v4(224, 0, 0, 251);
  const Bytes bytes = capture_builders::UdpExchange(ends).datagram(Side::kClient, "m").frames()[0].bytes;
  const std::optional<Bytes> out = readdress(
      parsed(LinkType::kRawIp, capture_builders::on_link(LinkType::kRawIp, bytes)), host_serving(IpVersion::k4, true));
  ASSERT_TRUE(out);
  const ParsedFrame moved = checked(*out);
  EXPECT_EQ(moved.ip->destination, ends.server.ip);
  // 01:00:5E and the low 23 bits of 224.0.0.251.
  EXPECT_EQ(moved.ethernet->destination, (Mac{0x01, 0x00, 0x5E, 0x00, 0x00, 0xFB}));
}

TEST(ReaddressTest, KeepsAUdpChecksumOfNone) {
  Bytes bytes =
      capture_builders::UdpExchange(capture_builders::v4_ends()).datagram(Side::kClient, "n").frames()[0].bytes;
  // 14 bytes of Ethernet, 20 of IPv4 header, then the UDP checksum at offset 6 of the UDP header.
  bytes[14 + 20 + 6] = 0;
  bytes[14 + 20 + 7] = 0;
  const std::optional<Bytes> out = readdress(parsed(LinkType::kEthernet, bytes), host_serving(IpVersion::k4, true));
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)[14 + 20 + 6], 0);
  EXPECT_EQ((*out)[14 + 20 + 7], 0);
}

// A first fragment's checksum covers later fragments' bytes too: the update for the changed words
// must give what a computation over the whole datagram gives (here the fragment holds it all).
TEST(ReaddressTest, UpdatesAFirstFragmentsChecksumForWhatChanged) {
  const Bytes whole = capture_builders::UdpExchange(capture_builders::v4_ends())
                          .datagram(Side::kServer, "fragmented")
                          .frames()[0]
                          .bytes;
  // The server sends and the host is source, so source port 80 becomes 8080 in both runs.
  const Readdressing how = host_serving(IpVersion::k4, true, std::pair<UINT16, UINT16>{80, 8080});
  // The whole datagram, fully recomputed, gives the checksum the fragment's update must match.
  const std::optional<Bytes> expected = readdress(parsed(LinkType::kEthernet, whole), how);
  const std::optional<Bytes> out =
      readdress(parsed(LinkType::kEthernet, capture_builders::as_ipv4_fragment(whole, 0, true)), how);
  ASSERT_TRUE(expected && out);
  const ParsedFrame moved = parsed(LinkType::kEthernet, *out);
  EXPECT_EQ(moved.udp->source_port, 8080);
  // Valid here only because this fragment holds the entire datagram.
  EXPECT_EQ(transport_checksum(moved.ip->source, moved.ip->destination, kProtocolUdp, moved.transport), 0);
  const size_t checksum_at = 14 + 20 + 6;
  EXPECT_EQ((*out)[checksum_at], (*expected)[checksum_at]);
  EXPECT_EQ((*out)[checksum_at + 1], (*expected)[checksum_at + 1]);
}

TEST(ReaddressTest, RewritesALaterFragmentsAddressesOnly) {
  const Bytes whole =
      capture_builders::UdpExchange(capture_builders::v4_ends()).datagram(Side::kClient, "later").frames()[0].bytes;
  // A fragment that is not the first.
  const Bytes fragment = capture_builders::as_ipv4_fragment(whole, 2, false);
  // The host is the destination, so the client's source address becomes the peer's.
  const std::optional<Bytes> out = readdress(parsed(LinkType::kEthernet, fragment), host_serving(IpVersion::k4, false));
  ASSERT_TRUE(out);
  const ParsedFrame moved = checked(*out);
  EXPECT_EQ(moved.ip->source, kPeerV4.ip);
  // From byte 34, after the Ethernet header and the 20-byte IPv4 header, nothing changes: no ports
  // are mapped and no checksum is touched.
  EXPECT_TRUE(std::equal(out->begin() + 34, out->end(), fragment.begin() + 34));
}

struct RefusedCase {
  const char* name;
  Bytes frame;
  Readdressing how;
  const char* fault;
};

class ReaddressRefusalTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(ReaddressRefusalTest, LeavesTheFrameToPassUnchanged) {
  std::string fault;
  // Refusal gives nullopt and the exact fault text.
  EXPECT_FALSE(readdress(parsed(LinkType::kEthernet, GetParam().frame), GetParam().how, &fault));
  EXPECT_EQ(fault, GetParam().fault);
}

// A UDP frame whose ether type bytes are overwritten with 0x88CC, so it parses as neither ARP nor
// IP.
Bytes lldp_frame() {
  Bytes frame =
      capture_builders::UdpExchange(capture_builders::v4_ends()).datagram(Side::kClient, "").frames()[0].bytes;
  frame[12] = 0x88;
  frame[13] = 0xCC;
  return frame;
}

// Family mismatches in both directions, ARP onto IPv6 ends, and a frame of another ether type.
INSTANTIATE_TEST_SUITE_P(
    Frames, ReaddressRefusalTest,
    ::testing::Values(
        RefusedCase{
            "ipv4_onto_ipv6",
            capture_builders::UdpExchange(capture_builders::v4_ends()).datagram(Side::kClient, "").frames()[0].bytes,
            host_serving(IpVersion::k6, true), "an IPv4 packet's end mapped to an IPv6 address"},
        RefusedCase{
            "ipv6_onto_ipv4",
            capture_builders::UdpExchange(capture_builders::v6_ends()).datagram(Side::kClient, "").frames()[0].bytes,
            host_serving(IpVersion::k4, true), "an IPv6 packet's end mapped to an IPv4 address"},
        RefusedCase{
            "arp_onto_ipv6",
            capture_builders::arp_frame(1, capture_builders::v4_ends().client, capture_builders::v4_ends().server),
            host_serving(IpVersion::k6, true), "an IPv4 packet's end mapped to an IPv6 address"},
        RefusedCase{"other_ether_type", lldp_frame(), host_serving(IpVersion::k4, true), "neither ARP nor IP"}),
    [](const ::testing::TestParamInfo<RefusedCase>& param_info) { return std::string(param_info.param.name); });

// The frame fuzz target's seeds are the samples. With NP_UPDATE_FRAME_SEEDS=1 in the environment
// the test writes them instead.
TEST(FrameFuzzSeedsTest, AreTheSamples) {
  testing_support::expect_seeds_are_samples(FRAME_SEED_DIR, ".frame", "NP_UPDATE_FRAME_SEEDS",
                                            capture_builders::sample_frame_fuzz_inputs());
}

}  // namespace
}  // namespace captures
