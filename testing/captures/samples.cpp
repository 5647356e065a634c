// Malformed frames, and the samples that seed the frame fuzz target.

#include <algorithm>

#include "builder_bytes.h"
#include "capture_fuzz/frame_fuzz_input.h"
#include "captures/checksums.h"
#include "captures/frame_building.h"
#include "testing/captures/builders.h"

namespace capture_builders {
namespace {

using captures::LinkType;

// Offsets into an Ethernet frame: the IP header starts right after the Ethernet header, and the
// transport header follows a 20-byte IPv4 header without options or the 40-byte fixed IPv6 header.
constexpr size_t kIpv4At = kEthernetHeaderBytes;
constexpr size_t kIpv6At = kEthernetHeaderBytes;
constexpr size_t kTransportV4At = kEthernetHeaderBytes + 20;
constexpr size_t kTransportV6At = kEthernetHeaderBytes + 40;
using capture_fuzz::kHostIsSource;
using capture_fuzz::kOtherFamily;
using capture_fuzz::kPortMapped;

// Each helper takes the frame by value and returns the changed copy, so one built frame can seed
// several malformed ones; at() throws std::out_of_range for an offset past the end.
Bytes set8(Bytes frame, size_t at, UINT8 value) {
  frame.at(at) = value;
  return frame;
}

Bytes set16(Bytes frame, size_t at, UINT16 value) {
  put16(frame, at, value);
  return frame;
}

// Drops the tail without touching any length field, so the headers still claim the bytes that are
// gone.
Bytes cut(Bytes frame, size_t size) {
  frame.resize(size);
  return frame;
}

// The frame's IP packet cut to `network_bytes`, its length field (and IPv4 header checksum) saying
// so, so that only what the cut leaves out is wrong.
Bytes shortened(Bytes frame, size_t network_bytes) {
  frame.resize(kEthernetHeaderBytes + network_bytes);
  // The version nibble picks the field. IPv4's total length at offset 2 counts its own header, so
  // callers pass at least 20, and its header checksum is refilled. IPv6's payload length at offset
  // 4 leaves out the 40-byte fixed header, so callers pass at least 40. For example,
  // shortened(tcp4, 39) leaves a total length of 39: 20 header bytes and 19 TCP bytes.
  if (frame[kEthernetHeaderBytes] >> 4 == 4) {
    frame = set16(std::move(frame), kIpv4At + 2, static_cast<UINT16>(network_bytes));
    captures::fill_ipv4_header_checksum(std::span(frame).subspan(kIpv4At, 20));
  } else {
    frame = set16(std::move(frame), kIpv6At + 4, static_cast<UINT16>(network_bytes - 40));
  }
  return frame;
}

// A TCP segment from client to server with fixed header numbers and no options, so each call gives
// the same bytes; tcp4 below, a SYN without payload, is a 40-byte IP packet.
Bytes tcp_frame(const Ends& ends, UINT8 flags, std::string_view payload) {
  return captures::build_tcp_frame(
      ends.client, ends.server,
      {ends.client_port, ends.server_port, 1000, 5000, flags, 65535, {}, text_bytes(payload)});
}

Bytes udp_frame(const Ends& ends, std::string_view payload) {
  return captures::build_udp_frame(ends.client, ends.server, {ends.client_port, ends.server_port, text_bytes(payload)});
}

}  // namespace

// Each entry gives the case's name, the link type, the frame bytes and the error text the reader
// is expected to give; each frame breaks one rule and keeps the rest well formed.
std::vector<MalformedFrame> malformed_frames() {
  const Bytes tcp4 = tcp_frame(v4_ends(), captures::kTcpSyn, "");
  const Bytes udp4 = udp_frame(v4_ends(), "abcd");
  const Bytes udp6 = udp_frame(v6_ends(), "abcd");
  const Bytes arp = arp_frame(1, v4_ends().client, v4_ends().server);
  const Bytes ns = neighbor_solicitation(v6_ends().client, v6_ends().server);
  // The neighbour solicitation's options start 24 bytes into its ICMPv6 message, after the 4-byte
  // header, 4 reserved bytes and the 16-byte target address; byte 1 of an option is its length in
  // 8-byte units, so 0 is invalid and 2 claims 16 bytes.
  const size_t ns_options = kTransportV6At + 24;
  const LinkType ethernet = LinkType::kEthernet;
  // Worked numbers: UDP carrying "abcd" is 12 bytes, so a UDP length or IPv6 payload length of 13
  // reaches one byte past it; 0x44 keeps IPv4 version 4 but a header of 4 words, 16 bytes; TCP
  // data offset 0x40 means 16 bytes and 0x60 means 24, four option bytes the 40-byte packet lacks;
  // shortened(udp4, 27) leaves 7 of the 8 UDP header bytes; next header 0 or 44 makes the payload
  // start a Hop-by-Hop or fragment header that 41 or 44 bytes cut.
  return {
      {"ethernet header cut", ethernet, cut(tcp4, 13), "Ethernet header beyond the frame"},
      {"802.1Q tag cut", ethernet, cut(with_vlan_tag(tcp4, 5), 16), "802.1Q tag beyond the frame"},
      {"cooked header cut", LinkType::kLinuxCooked, cut(on_link(LinkType::kLinuxCooked, tcp4), 15),
       "Linux cooked header beyond the frame"},
      {"cooked v2 header cut", LinkType::kLinuxCooked2, cut(on_link(LinkType::kLinuxCooked2, tcp4), 19),
       "Linux cooked v2 header beyond the frame"},
      {"empty raw frame", LinkType::kRawIp, {}, "empty raw IP frame"},
      {"raw frame of version 5", LinkType::kRawIp, set8(on_link(LinkType::kRawIp, tcp4), 0, 0x55),
       "raw IP frame of neither version 4 nor 6"},
      {"ARP header cut", ethernet, cut(arp, kEthernetHeaderBytes + 6), "ARP header beyond the frame"},
      {"ARP addresses cut", ethernet, cut(arp, kEthernetHeaderBytes + 20), "ARP addresses beyond the frame"},
      {"IPv4 header cut", ethernet, cut(tcp4, kIpv4At + 19), "IPv4 header beyond the frame"},
      {"IPv4 of version 6", ethernet, set8(tcp4, kIpv4At, 0x65), "IPv4 packet of another version"},
      {"IPv4 header of 16 bytes", ethernet, set8(tcp4, kIpv4At, 0x44), "IPv4 header length below 20 bytes"},
      {"IPv4 total length below its header", ethernet, set16(tcp4, kIpv4At + 2, 19),
       "IPv4 total length below its header"},
      {"IPv4 total length beyond the frame", ethernet, set16(tcp4, kIpv4At + 2, 41), "IPv4 packet beyond the frame"},
      {"IPv6 header cut", ethernet, cut(udp6, kIpv6At + 39), "IPv6 header beyond the frame"},
      {"IPv6 of version 4", ethernet, set8(udp6, kIpv6At, 0x40), "IPv6 packet of another version"},
      {"IPv6 payload beyond the frame", ethernet, set16(udp6, kIpv6At + 4, 13), "IPv6 packet beyond the frame"},
      {"IPv6 extension header beyond the packet", ethernet,
       set8(with_ipv6_extension(udp6, 60, {}), kTransportV6At + 1, 5), "IPv6 extension header beyond the packet"},
      {"IPv6 extension header cut", ethernet, shortened(set8(udp6, kIpv6At + 6, 0), 41),
       "IPv6 extension header beyond the packet"},
      {"IPv6 fragment header cut", ethernet, shortened(set8(udp6, kIpv6At + 6, 44), 44),
       "IPv6 fragment header beyond the packet"},
      {"TCP header cut", ethernet, shortened(tcp4, 39), "TCP header beyond the packet"},
      {"TCP data offset of 16 bytes", ethernet, set8(tcp4, kTransportV4At + 12, 0x40),
       "TCP data offset below 20 bytes"},
      {"TCP options beyond the packet", ethernet, set8(tcp4, kTransportV4At + 12, 0x60),
       "TCP options beyond the packet"},
      {"UDP header cut", ethernet, shortened(udp4, 27), "UDP header beyond the packet"},
      {"UDP length below its header", ethernet, set16(udp4, kTransportV4At + 4, 7), "UDP length below its header"},
      {"UDP length beyond the packet", ethernet, set16(udp4, kTransportV4At + 4, 13), "UDP datagram beyond the packet"},
      {"ICMPv6 header cut", ethernet, shortened(ns, 43), "ICMPv6 header beyond the packet"},
      {"neighbour message cut", ethernet, shortened(ns, 60), "neighbour message beyond the packet"},
      {"neighbour option of length 0", ethernet, set8(ns, ns_options + 1, 0), "neighbour option of length 0"},
      {"neighbour option beyond the message", ethernet, set8(ns, ns_options + 1, 2),
       "neighbour option beyond the message"},
      {"neighbour option cut", ethernet, shortened(ns, 65), "neighbour option beyond the message"},
  };
}

// Seeds for the frame fuzz target, each a name and an encoded input: the Ethernet frame moved onto
// the given link type and tagged with switch bits such as kHostIsSource or kPortMapped.
std::vector<std::pair<std::string, Bytes>> sample_frame_fuzz_inputs() {
  const Ends v4 = v4_ends();
  const Ends v6 = v6_ends();
  const Bytes udp4 = udp_frame(v4, "query");
  // Four option bytes grow the IPv4 header to 24 bytes, still a whole number of 32-bit words.
  const std::array<UINT8, 4> router_alert{0x94, 0x04, 0, 0};
  auto input = [](LinkType link, const Bytes& ethernet_frame, UINT8 switches = 0) {
    return capture_fuzz::encode_frame_fuzz_input(
        capture_fuzz::frame_fuzz_input(link, on_link(link, ethernet_frame), switches));
  };
  const Bytes fragment_header{0, 0, 0, 0, 0, 7};  // offset 0, no more fragments, identification 7
  // The samples cover all four link types used here, ARP and neighbour discovery in both
  // directions, a VLAN tag, IPv4 options with first and later fragments, stacked IPv6 extension
  // headers, and kOtherFamily.
  return {
      {"tcp_syn_v4", input(LinkType::kEthernet, TcpConversation(v4).handshake().frames()[0].bytes, kHostIsSource)},
      {"tcp_data_v6_cooked",
       input(LinkType::kLinuxCooked, tcp_frame(v6, captures::kTcpAck | captures::kTcpPsh, "GET /"), kPortMapped)},
      {"udp_v4_cooked2", input(LinkType::kLinuxCooked2, udp4, kHostIsSource | kPortMapped)},
      {"tcp_fin_v4_raw", input(LinkType::kRawIp, tcp_frame(v4, captures::kTcpFin | captures::kTcpAck, ""))},
      {"arp_request", input(LinkType::kEthernet, arp_frame(1, v4.client, v4.server), kHostIsSource)},
      {"arp_reply", input(LinkType::kEthernet, arp_frame(2, v4.server, v4.client))},
      {"neighbor_solicitation", input(LinkType::kEthernet, neighbor_solicitation(v6.client, v6.server), kHostIsSource)},
      {"neighbor_advertisement", input(LinkType::kEthernet, neighbor_advertisement(v6.server, v6.client))},
      {"vlan_udp_v4", input(LinkType::kEthernet, with_vlan_tag(udp4, 12))},
      {"ipv4_options_first_fragment",
       input(LinkType::kEthernet, as_ipv4_fragment(with_ipv4_options(udp4, router_alert), 0, true), kPortMapped)},
      {"ipv4_later_fragment", input(LinkType::kEthernet, as_ipv4_fragment(udp4, 8, false))},
      {"ipv6_extension_headers",
       input(LinkType::kEthernet,
             with_ipv6_extension(with_ipv6_extension(udp_frame(v6, "query"), 44, fragment_header), 0, {}))},
      {"other_family", input(LinkType::kEthernet, udp4, kOtherFamily)},
  };
}

}  // namespace capture_builders
