// The frame parser: link layer, network layer, transport, each length checked before it is read.

#include "captures/frame.h"

#include <arpa/inet.h>

#include <algorithm>

#include "layout.h"

namespace captures {
namespace {

// Parses a captured frame into a ParsedFrame whose spans point into the caller's bytes, so the
// frame must outlive the result. parse runs the steps in order: parse_link finds where the network
// layer starts and its EtherType, then ARP, IPv4 or IPv6 is read, then parse_transport reads TCP,
// UDP or ICMPv6 neighbour messages. Each step checks a length before reading the bytes it covers
// and returns a fault text or nullptr; parse stops at the first fault. Unknown EtherTypes,
// protocols and ARP forms end the parse without a fault, leaving the later parts empty.
// parse_frame returns nullopt on a fault and can hand its text to the caller.
constexpr size_t kVlanTagBytes = 4;
constexpr size_t kCookedHeaderBytes = 16;
constexpr size_t kCooked2HeaderBytes = 20;
constexpr size_t kArpFixedBytes = 8;
constexpr size_t kArpIpv4OverEthernetBytes = 28;
constexpr size_t kFragmentHeaderBytes = 8;
constexpr size_t kIcmpv6HeaderBytes = 4;

constexpr UINT16 kArpHardwareEthernet = 1;
constexpr UINT8 kHopByHop = 0;
constexpr UINT8 kRouting = 43;
constexpr UINT8 kFragment = 44;
constexpr UINT8 kDestinationOptions = 60;

// Each step answers its fault, or nullptr when the frame goes on (or ends where it understands no
// more).
using Fault = const char*;

// The caller has checked that six bytes exist from at.
Mac mac_at(std::span<const UINT8> bytes, size_t at) {
  Mac mac;
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), mac.size(), mac.begin());
  return mac;
}

Address address_at(IpVersion version, std::span<const UINT8> bytes, size_t at) {
  Address address;
  address.version = version;
  // IPv4 fills only the first 4 of the 16 bytes.
  const size_t size = version == IpVersion::k4 ? 4 : 16;
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), size, address.bytes.begin());
  return address;
}

// Where the network layer begins, and its protocol.
Fault parse_link(LinkType link, std::span<const UINT8> frame, ParsedFrame& out, size_t& network_at) {
  switch (link) {
    case LinkType::kEthernet: {
      if (frame.size() < kEthernetHeaderBytes) return "Ethernet header beyond the frame";
      out.ethernet = EthernetPart{mac_at(frame, 0), mac_at(frame, 6)};
      out.ether_type = get16(frame, 12);
      network_at = kEthernetHeaderBytes;
      // Each 802.1Q tag is 4 bytes whose last two hold the next EtherType; one tag moves the
      // network layer from byte 14 to 18, and stacked tags are all skipped.
      while (out.ether_type == kEtherTypeVlan) {
        if (frame.size() < network_at + kVlanTagBytes) return "802.1Q tag beyond the frame";
        out.ether_type = get16(frame, network_at + 2);
        network_at += kVlanTagBytes;
      }
      return nullptr;
    }
    case LinkType::kLinuxCooked:
      if (frame.size() < kCookedHeaderBytes) return "Linux cooked header beyond the frame";
      // In the first cooked layout the protocol field is the last two of its 16 bytes.
      out.ether_type = get16(frame, 14);
      network_at = kCookedHeaderBytes;
      return nullptr;
    case LinkType::kLinuxCooked2:
      if (frame.size() < kCooked2HeaderBytes) return "Linux cooked v2 header beyond the frame";
      // In the second cooked layout the protocol field comes first.
      out.ether_type = get16(frame, 0);
      network_at = kCooked2HeaderBytes;
      return nullptr;
    case LinkType::kRawIp:
      if (frame.empty()) return "empty raw IP frame";
      // Raw IP has no link header, so the version nibble supplies the EtherType; 0x45 gives IPv4.
      switch (frame[0] >> 4) {
        case 4: out.ether_type = kEtherTypeIpv4; break;
        case 6: out.ether_type = kEtherTypeIpv6; break;
        default: return "raw IP frame of neither version 4 nor 6";
      }
      network_at = 0;
      return nullptr;
  }
  // Reached only by a LinkType value outside the cases above.
  return "unknown link type";
}

Fault parse_arp(std::span<const UINT8> packet, ParsedFrame& out) {
  if (packet.size() < kArpFixedBytes) return "ARP header beyond the frame";
  // Only ARP for IPv4 over Ethernet, with 6-byte hardware and 4-byte protocol addresses, is read;
  // other forms end the parse without a fault.
  if (get16(packet, 0) != kArpHardwareEthernet || get16(packet, 2) != kEtherTypeIpv4 || packet[4] != 6 ||
      packet[5] != 4) {
    return nullptr;
  }
  if (packet.size() < kArpIpv4OverEthernetBytes) return "ARP addresses beyond the frame";
  out.network = packet.first(kArpIpv4OverEthernetBytes);
  // The operation is at byte 6, then sender MAC at 8, sender IPv4 at 14, target MAC at 18 and
  // target IPv4 at 24.
  out.arp = ArpPart{get16(packet, 6), mac_at(packet, 8), address_at(IpVersion::k4, packet, 14), mac_at(packet, 18),
                    address_at(IpVersion::k4, packet, 24)};
  return nullptr;
}

// The IP header's length, through the extension headers for IPv6, or a fault.
Fault parse_ipv4(std::span<const UINT8> packet, ParsedFrame& out, size_t& transport_at) {
  if (packet.size() < kIpv4MinHeaderBytes) return "IPv4 header beyond the frame";
  if (packet[0] >> 4 != 4) return "IPv4 packet of another version";
  // The low nibble counts 4-byte words: 0x45 gives 20 bytes, 0x4F gives 60.
  const size_t header = size_t{packet[0] & 0x0Fu} * 4;
  if (header < kIpv4MinHeaderBytes) return "IPv4 header length below 20 bytes";
  const size_t total = get16(packet, 2);
  if (total < header) return "IPv4 total length below its header";
  if (total > packet.size()) return "IPv4 packet beyond the frame";
  // Cutting to the total length drops Ethernet padding after the packet.
  out.network = packet.first(total);
  IpPart ip;
  ip.source = address_at(IpVersion::k4, packet, 12);
  ip.destination = address_at(IpVersion::k4, packet, 16);
  ip.protocol = packet[9];
  const UINT16 fragment_word = get16(packet, 6);
  // Nonzero offset bits mean a later fragment; the more-fragments bit 0x2000 with offset 0 means
  // the first. 0x2000 is a first fragment, and 0x00B9 a later one at 185 × 8 = 1480 bytes.
  ip.later_fragment = (fragment_word & 0x1FFF) != 0;
  ip.fragment = ip.later_fragment || (fragment_word & 0x2000) != 0;
  if (ip.fragment) {
    ip.fragment_part = FragmentPart{get16(packet, 4), (fragment_word & 0x1FFFu) * 8u, (fragment_word & 0x2000) != 0,
                                    header};
  }
  out.ip = ip;
  transport_at = header;
  return nullptr;
}

Fault parse_ipv6(std::span<const UINT8> packet, ParsedFrame& out, size_t& transport_at) {
  if (packet.size() < kIpv6HeaderBytes) return "IPv6 header beyond the frame";
  if (packet[0] >> 4 != 6) return "IPv6 packet of another version";
  // The payload length excludes the 40-byte fixed header.
  const size_t total = kIpv6HeaderBytes + get16(packet, 4);
  if (total > packet.size()) return "IPv6 packet beyond the frame";
  const std::span<const UINT8> network = packet.first(total);
  out.network = network;
  IpPart ip;
  ip.source = address_at(IpVersion::k6, packet, 8);
  ip.destination = address_at(IpVersion::k6, packet, 24);
  UINT8 next = packet[6];
  size_t next_at = 6;  // the byte naming the header at `at`
  size_t at = kIpv6HeaderBytes;
  // The loop walks extension headers until one it does not know, which becomes the protocol, or
  // until a later fragment, whose following bytes are not headers to read.
  while (!ip.later_fragment) {
    if (next == kHopByHop || next == kRouting || next == kDestinationOptions) {
      if (network.size() < at + 2) return "IPv6 extension header beyond the packet";
      // Length counts 8-byte units beyond the first 8: a length byte of 0 gives 8 bytes, 1 gives
      // 16.
      const size_t length = (size_t{network[at + 1]} + 1) * 8;
      if (network.size() < at + length) return "IPv6 extension header beyond the packet";
      next = network[at];
      next_at = at;
      at += length;
    } else if (next == kFragment) {
      if (network.size() < at + kFragmentHeaderBytes) return "IPv6 fragment header beyond the packet";
      const UINT16 fragment_word = get16(network, at + 2);
      if (!ip.fragment) {
        // The offset sits in the top 13 bits in 8-byte units, so masking with 0xFFF8 already gives
        // bytes; the low bit is more-fragments. Only the first fragment header found is recorded,
        // along with where its following header begins, where it starts, and where the byte naming
        // it is.
        ip.fragment_part = FragmentPart{get32(network, at + 4), fragment_word & 0xFFF8u, (fragment_word & 1) != 0,
                                        at + kFragmentHeaderBytes, at, next_at};
      }
      ip.fragment = true;
      // Nonzero offset makes this a later fragment and ends the loop after this header.
      ip.later_fragment = (fragment_word >> 3) != 0;
      next = network[at];
      next_at = at;
      at += kFragmentHeaderBytes;
    } else {
      break;
    }
  }
  ip.protocol = next;
  out.ip = ip;
  transport_at = at;
  return nullptr;
}

Fault parse_tcp(std::span<const UINT8> segment, ParsedFrame& out) {
  if (segment.size() < kTcpMinHeaderBytes) return "TCP header beyond the packet";
  // The data offset is the high nibble in 4-byte words: 0x50 gives 20 bytes, 0xF0 gives 60; the
  // options lie between byte 20 and that offset, the payload after it.
  const size_t header = (size_t{segment[12]} >> 4) * 4;
  if (header < kTcpMinHeaderBytes) return "TCP data offset below 20 bytes";
  if (header > segment.size()) return "TCP options beyond the packet";
  out.tcp = TcpPart{get16(segment, 0),
                    get16(segment, 2),
                    get32(segment, 4),
                    get32(segment, 8),
                    segment[13],
                    get16(segment, 14),
                    segment.subspan(kTcpMinHeaderBytes, header - kTcpMinHeaderBytes),
                    segment.subspan(header)};
  return nullptr;
}

// A first fragment holds only the start of the datagram its length counts.
Fault parse_udp(std::span<const UINT8> datagram, bool fragment, ParsedFrame& out) {
  if (datagram.size() < kUdpHeaderBytes) return "UDP header beyond the packet";
  // A fragment's length field counts the whole datagram, so its payload is the rest of this
  // fragment and out.transport keeps parse_transport's span.
  size_t length = datagram.size();
  if (!fragment) {
    length = get16(datagram, 4);
    if (length < kUdpHeaderBytes) return "UDP length below its header";
    if (length > datagram.size()) return "UDP datagram beyond the packet";
    // Not fragmented, the datagram is cut to its length field, dropping bytes after it.
    out.transport = datagram.first(length);
  }
  out.udp = UdpPart{get16(datagram, 0), get16(datagram, 2), datagram.subspan(kUdpHeaderBytes, length - kUdpHeaderBytes)};
  return nullptr;
}

Fault parse_icmpv6(std::span<const UINT8> message, ParsedFrame& out) {
  if (message.size() < kIcmpv6HeaderBytes) return "ICMPv6 header beyond the packet";
  const UINT8 type = message[0];
  // Only neighbour solicitations and advertisements are read further; other types end without a
  // fault.
  if (type != kNeighborSolicitation && type != kNeighborAdvertisement) return nullptr;
  if (message.size() < kNeighborOptionsAt) return "neighbour message beyond the packet";
  NeighborPart neighbor;
  neighbor.type = type;
  neighbor.target = address_at(IpVersion::k6, message, kNeighborTargetAt);
  for (size_t at = kNeighborOptionsAt; at < message.size();) {
    if (message.size() < at + 2) return "neighbour option beyond the message";
    // Option lengths count 8-byte units.
    const size_t length = size_t{message[at + 1]} * 8;
    // A zero length would leave at unchanged and loop forever.
    if (length == 0) return "neighbour option of length 0";
    if (message.size() < at + length) return "neighbour option beyond the message";
    // Each option is at least 8 bytes, so the 6-byte MAC from at + 2 lies inside it; a repeated
    // option overwrites the earlier one.
    if (message[at] == kOptionSourceLink) neighbor.source_link = mac_at(message, at + 2);
    if (message[at] == kOptionTargetLink) neighbor.target_link = mac_at(message, at + 2);
    at += length;
  }
  out.neighbor = neighbor;
  return nullptr;
}

Fault parse_transport(std::span<const UINT8> transport, ParsedFrame& out) {
  // Set before the protocol step so the transport span exists even where that step reads no
  // further; parse_udp may narrow it.
  out.transport = transport;
  switch (out.ip->protocol) {
    case kProtocolTcp: return parse_tcp(transport, out);
    case kProtocolUdp: return parse_udp(transport, out.ip->fragment, out);
    case kProtocolIcmpv6:
      // Neighbour messages are never fragmented, and over IPv4 the protocol means nothing.
      if (out.ip->source.version != IpVersion::k6 || out.ip->fragment) return nullptr;
      return parse_icmpv6(transport, out);
    default: return nullptr;
  }
}

Fault parse(LinkType link, std::span<const UINT8> frame, ParsedFrame& out) {
  out.link = link;
  out.bytes = frame;
  size_t network_at = 0;
  if (Fault fault = parse_link(link, frame, out, network_at)) return fault;
  const std::span<const UINT8> network = frame.subspan(network_at);
  out.network = network;
  size_t transport_at = 0;
  switch (out.ether_type) {
    case kEtherTypeArp: return parse_arp(network, out);
    case kEtherTypeIpv4:
      if (Fault fault = parse_ipv4(network, out, transport_at)) return fault;
      break;
    case kEtherTypeIpv6:
      if (Fault fault = parse_ipv6(network, out, transport_at)) return fault;
      break;
    default: return nullptr;
  }
  // A later fragment carries no transport header, so the parse ends at its IP part.
  if (out.ip->later_fragment) return nullptr;
  const Fault fault = parse_transport(out.network.subspan(transport_at), out);
  if (fault != nullptr && out.ip->fragment_part && out.ip->fragment_part->more) {
    // A first fragment's transport header is its datagram's to judge: it may end inside the
    // fragment, and whatever else is wrong with it is found when the whole datagram is parsed. The
    // frame stops at its IP part, as a stack reads it before reassembly.
    out.transport = {};
    return nullptr;
  }
  return fault;
}

}  // namespace

Address Address::v4(UINT8 a, UINT8 b, UINT8 c, UINT8 d) {
  Address address;
  address.bytes[0] = a;
  address.bytes[1] = b;
  address.bytes[2] = c;
  address.bytes[3] = d;
  return address;
}

// The 16 bytes are taken as given, with the version set to IPv6.
Address Address::v6(const std::array<UINT8, 16>& bytes) { return Address{IpVersion::k6, bytes}; }

std::span<const UINT8> Address::packet_bytes() const {
  // Only the bytes that go on the wire: 4 for IPv4, 16 for IPv6.
  return std::span(bytes).first(version == IpVersion::k4 ? 4 : 16);
}

bool Address::is_multicast() const {
  if (version == IpVersion::k6) return bytes[0] == 0xFF;
  const bool broadcast = bytes[0] == 0xFF && bytes[1] == 0xFF && bytes[2] == 0xFF && bytes[3] == 0xFF;
  return (bytes[0] & 0xF0) == 0xE0 || broadcast;
}

std::string Address::text() const {
  char text[INET6_ADDRSTRLEN] = {};
  // The buffer is sized for the longest IPv6 text, so either family fits.
  inet_ntop(version == IpVersion::k4 ? AF_INET : AF_INET6, bytes.data(), text, sizeof text);
  return text;
}

// A fault's text is stored only when the caller passes somewhere to put it.
std::optional<ParsedFrame> parse_frame(LinkType link, std::span<const UINT8> frame, std::string* fault) {
  ParsedFrame out;
  if (Fault failed = parse(link, frame, out)) {
    if (fault != nullptr) *fault = failed;
    return std::nullopt;
  }
  return out;
}

}  // namespace captures
