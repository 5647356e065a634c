// Frames moved onto the host's and its peers' addresses, rebuilt as Ethernet frames.

#include "captures/readdressing.h"

#include <algorithm>

#include "captures/checksums.h"
#include "layout.h"

namespace captures {
namespace {

// The all-ones MAC, given to a broadcast ARP request and to an IPv4 destination whose first byte
// is 0xFF.
constexpr Mac kBroadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// ARP operation 1 is a request; only a request can be sent to the broadcast MAC here, a reply
// keeps the destination end's MAC.
constexpr UINT16 kArpRequest = 1;
// ff02::1:ff00:0/104, the solicited-node groups.
constexpr std::array<UINT8, 13> kSolicitedNodePrefix{0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xFF};

// The two ends in the frame's direction, chosen once from host_is_source; they refer into the
// Readdressing and must not outlive it.
struct Ends {
  const EndAddressing& source;
  const EndAddressing& destination;
};

// The low bit of a MAC's first byte marks a group address, set for multicast and for broadcast
// alike.
bool is_group(const Mac& mac) { return (mac[0] & 0x01) != 0; }

// The MAC a multicast or broadcast IP destination goes to.
Mac group_mac(const Address& group) {
  if (group.version == IpVersion::k6)
    return {0x33, 0x33, group.bytes[12], group.bytes[13], group.bytes[14], group.bytes[15]};
  if (group.bytes[0] == 0xFF) return kBroadcast;
  return {0x01, 0x00, 0x5E, static_cast<UINT8>(group.bytes[1] & 0x7F), group.bytes[2], group.bytes[3]};
}

// Compares only the 13 prefix bytes; the version check keeps an IPv4 address out.
bool is_solicited_node(const Address& address) {
  return address.version == IpVersion::k6 &&
         std::equal(kSolicitedNodePrefix.begin(), kSolicitedNodePrefix.end(), address.bytes.begin());
}

// The offsets are those of an ARP packet with 6-byte MACs and 4-byte IPv4 addresses: sender MAC at
// 8, sender IP at 14, target MAC at 18, target IP at 24.
void rewrite_arp(const ArpPart& arp, const Ends& ends, const Mac& source_mac, std::span<UINT8> packet) {
  put_bytes(packet, 8, source_mac);
  put_bytes(packet, 14, ends.source.ip.packet_bytes());
  // A gratuitous message names its sender as its target; an unknown target MAC stays unknown.
  const bool gratuitous = arp.target_ip == arp.sender_ip;
  // A gratuitous target takes the sender's MAC as written at offset 8, kept or not.
  const EndAddressing source{ends.source.ip, source_mac};
  const EndAddressing& target = gratuitous ? source : ends.destination;
  if (arp.target_mac != Mac{}) put_bytes(packet, 18, target.mac);
  put_bytes(packet, 24, target.ip.packet_bytes());
}

// The neighbour message's target follows the end it names (the source's own address in an
// advertisement, the solicited end in a solicitation); each link-layer option the end it speaks of.
Address rewrite_neighbor(const ParsedFrame& frame, const Ends& ends, std::span<UINT8> message) {
  // An advertisement names its own source, so the target follows the source end; anything else
  // follows the destination end.
  const EndAddressing& target = frame.neighbor->target == frame.ip->source ? ends.source : ends.destination;
  put_bytes(message, kNeighborTargetAt, target.ip.packet_bytes());
  // Each option's length byte counts 8-byte units and the loop steps by it; an option is touched
  // only while 8 whole bytes of it remain, its MAC at offset 2.
  for (size_t at = kNeighborOptionsAt; at + 8 <= message.size(); at += size_t{message[at + 1]} * 8) {
    if (message[at] == kOptionSourceLink) put_bytes(message, at + 2, ends.source.mac);
    if (message[at] == kOptionTargetLink) put_bytes(message, at + 2, target.mac);
  }
  // Answered so the caller can move a solicited-node destination onto the new target.
  return target.ip;
}

// The pseudo-header's addresses and the ports, as the transport checksum counts them.
std::vector<UINT8> checksummed_words(const Address& source, const Address& destination, std::span<const UINT8> ports) {
  // Old and new lists are built the same way, same families and port count, so they have the same
  // length and line up byte for byte.
  std::vector<UINT8> words(source.packet_bytes().begin(), source.packet_bytes().end());
  words.insert(words.end(), destination.packet_bytes().begin(), destination.packet_bytes().end());
  words.insert(words.end(), ports.begin(), ports.end());
  return words;
}

// Rewrites the IP packet in place; answers the destination the frame goes to.
Address rewrite_ip(const ParsedFrame& frame, const Readdressing& how, const Ends& ends, std::span<UINT8> packet) {
  const IpPart& ip = *frame.ip;
  const bool v4 = ip.source.version == IpVersion::k4;
  // The transport's offset within the network bytes; with no transport it points at the end, so
  // the subspan is empty.
  const size_t transport_at =
      frame.transport.empty() ? packet.size() : static_cast<size_t>(frame.transport.data() - frame.network.data());
  const std::span<UINT8> transport = packet.subspan(transport_at, frame.transport.size());
  // The recorded bytes stay in the frame, so the old ports can still be read after the copy's
  // ports are mapped.
  const std::span<const UINT8> old_transport = frame.transport;

  // A multicast destination stays; every other one becomes the destination end's address.
  Address destination = ip.destination.is_multicast() ? ip.destination : ends.destination.ip;
  if (frame.neighbor) {
    const Address target = rewrite_neighbor(frame, ends, transport);
    // A solicited-node group ends in the target's last three bytes, e.g. a target ending ab:cd:09
    // gives ff02::1:ffab:cd09.
    if (is_solicited_node(destination)) std::copy_n(target.bytes.begin() + 13, 3, destination.bytes.begin() + 13);
  }
  // The neighbour message and the addresses are written before any checksum below is computed over
  // them.
  put_bytes(packet, v4 ? 12 : 8, ends.source.ip.packet_bytes());
  put_bytes(packet, v4 ? 16 : 24, destination.packet_bytes());
  // The header checksum covers IHL times 4 bytes, options included, e.g. 0x46 gives 24.
  if (v4) fill_ipv4_header_checksum(packet.first(size_t{packet[0] & 0x0Fu} * 4));

  const bool ports = frame.tcp || frame.udp;
  // The source port sits at 0 and the destination port at 2; a port changes only when it equals
  // the map's recorded value.
  const auto map_port = [&](const std::optional<std::pair<UINT16, UINT16>>& map, bool source) {
    const size_t at = source ? 0 : 2;
    if (ports && map && get16(transport, at) == map->first) put16(transport, at, map->second);
  };
  // The host's port is the source port when the host sends, so the peer's map takes the other one.
  map_port(how.port_map, how.host_is_source);
  map_port(how.peer_port_map, !how.host_is_source);
  const std::optional<size_t> checksum_at = checksum_offset(ip.protocol);
  // A protocol without a checksum field, or a transport too short to hold it, leaves the transport
  // bytes as they are.
  if (!checksum_at || transport.size() < *checksum_at + 2) return destination;
  // Over IPv4 a UDP checksum of 0 says there is none.
  if (frame.udp && v4 && get16(transport, *checksum_at) == 0) return destination;
  // An unfragmented packet carries its whole message, so its checksum is computed afresh.
  if (!ip.fragment) {
    fill_transport_checksum(ends.source.ip, destination, ip.protocol, transport);
    return destination;
  }
  // Only TCP and UDP ports enter the update; other protocols change just the pseudo-header
  // addresses.
  const std::span<const UINT8> old_ports = ports ? old_transport.first(4) : std::span<const UINT8>{};
  const std::span<const UINT8> new_ports =
      ports ? std::span<const UINT8>(transport.first(4)) : std::span<const UINT8>{};
  const std::vector<UINT8> before = checksummed_words(ip.source, ip.destination, old_ports);
  const std::vector<UINT8> after = checksummed_words(ends.source.ip, destination, new_ports);
  // The stored checksum is adjusted for the difference between the old and new addresses and
  // ports.
  put16(transport, *checksum_at, adjusted_checksum(get16(transport, *checksum_at), before, after));
  return destination;
}

// The fault is written only when the caller asked for it.
std::optional<std::vector<UINT8>> refused(std::string* fault, const char* why) {
  if (fault != nullptr) *fault = why;
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<UINT8>> readdress(const ParsedFrame& frame, const Readdressing& how, std::string* fault) {
  const Ends ends{how.host_is_source ? how.host : how.peer, how.host_is_source ? how.peer : how.host};
  // ARP counts as IPv4, so ARP onto IPv6 ends is refused with the IPv4 message.
  IpVersion version = IpVersion::k4;
  if (frame.ip) {
    version = frame.ip->source.version;
  } else if (!frame.arp) {
    return refused(fault, "neither ARP nor IP");
  }
  if (ends.source.ip.version != version || ends.destination.ip.version != version) {
    return refused(fault, version == IpVersion::k4 ? "an IPv4 packet's end mapped to an IPv6 address"
                                                   : "an IPv6 packet's end mapped to an IPv4 address");
  }

  // The recorded link header is dropped: the new frame is a 14-byte Ethernet header and a copy of
  // the network bytes.
  std::vector<UINT8> out(kEthernetHeaderBytes + frame.network.size());
  const std::span<UINT8> packet = std::span(out).subspan(kEthernetHeaderBytes);
  put_bytes(packet, 0, frame.network);
  Mac destination_mac = ends.destination.mac;
  Mac source_mac = ends.source.mac;
  if (frame.arp) {
    // The frame's source keeps the recorded Ethernet source, or the ARP sender MAC when the link
    // had no Ethernet header.
    if (how.keep_source_mac) source_mac = frame.ethernet ? frame.ethernet->source : frame.arp->sender_mac;
    rewrite_arp(*frame.arp, ends, how.keep_source_mac ? frame.arp->sender_mac : ends.source.mac, packet);
    // Without a recorded Ethernet header a request is taken as broadcast.
    const bool broadcast = !frame.ethernet || is_group(frame.ethernet->destination);
    if (frame.arp->operation == kArpRequest && broadcast) destination_mac = kBroadcast;
  } else {
    const Address destination = rewrite_ip(frame, how, ends, packet);
    // A multicast destination goes to its group MAC rather than the destination end's MAC.
    if (destination.is_multicast()) destination_mac = group_mac(destination);
  }
  put_bytes(out, 0, destination_mac);
  put_bytes(out, 6, source_mac);
  // The ether type comes from the parsed frame; a VLAN-tagged frame comes out with the inner type
  // and no tag.
  put16(out, 12, frame.ether_type);
  return out;
}

}  // namespace captures
