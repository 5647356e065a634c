// A view of one captured frame, of any link type a capture holds, down to its transport: the
// Ethernet addresses, ARP for IPv4 over Ethernet, IPv4 (options skipped, fragments noted) and IPv6
// (hop-by-hop, routing and destination options skipped, a fragment header noted), then TCP, UDP or
// an ICMPv6 neighbour solicitation or advertisement.
//
// A pure parser: bytes in, a view or a fault out. Every length is checked against what the frame
// holds, so malformed input is refused with a short fault and never read past its end.
#pragma once

#include <array>
#include <compare>
#include <optional>
#include <span>
#include <string>

#include "captures/capture_file.h"
#include "km/types.h"

namespace captures {

using Mac = std::array<UINT8, 6>;

constexpr UINT16 kEtherTypeIpv4 = 0x0800;
constexpr UINT16 kEtherTypeArp = 0x0806;
constexpr UINT16 kEtherTypeVlan = 0x8100;
constexpr UINT16 kEtherTypeIpv6 = 0x86DD;

constexpr UINT8 kProtocolIcmp = 1;
constexpr UINT8 kProtocolTcp = 6;
constexpr UINT8 kProtocolUdp = 17;
constexpr UINT8 kProtocolIcmpv6 = 58;

// TCP flags, as byte 13 of its header holds them.
constexpr UINT8 kTcpFin = 0x01;
constexpr UINT8 kTcpSyn = 0x02;
constexpr UINT8 kTcpRst = 0x04;
constexpr UINT8 kTcpPsh = 0x08;
constexpr UINT8 kTcpAck = 0x10;

enum class IpVersion : UINT8 { k4 = 4, k6 = 6 };

struct Address {
  IpVersion version = IpVersion::k4;
  std::array<UINT8, 16> bytes{};  // network order; an IPv4 address in the first four

  static Address v4(UINT8 a, UINT8 b, UINT8 c, UINT8 d);
  static Address v6(const std::array<UINT8, 16>& bytes);
  // The address's bytes in the packet: 4 or 16.
  std::span<const UINT8> packet_bytes() const;
  bool is_multicast() const;  // IPv4 multicast or limited broadcast, IPv6 multicast
  std::string text() const;   // "192.0.2.1", "2001:db8::1"
  auto operator<=>(const Address&) const = default;
};

// One end of a conversation as a frame shows it: its IP address and MAC.
struct EndAddressing {
  Address ip;
  Mac mac{};
};

struct EthernetPart {
  Mac destination{};
  Mac source{};
};

// ARP for IPv4 over Ethernet.
struct ArpPart {
  UINT16 operation = 0;  // 1 request, 2 reply
  Mac sender_mac{};
  Address sender_ip;
  Mac target_mac{};
  Address target_ip;
};

// Where a fragment's data goes in its datagram.
struct FragmentPart {
  UINT32 identification = 0;  // IPv4's 16 bits, IPv6's 32
  UINT32 offset = 0;          // of its data in the datagram's data, in bytes
  bool more = false;          // more fragments follow
  // In the packet: where its data begins (behind the IPv4 header, behind the IPv6 fragment header);
  // for IPv6 also the fragment header, where the unfragmentable part ends, and the next-header byte
  // that names it.
  size_t data_at = 0;
  size_t header_at = 0;
  size_t next_header_at = 0;
};

struct IpPart {
  Address source;
  Address destination;
  UINT8 protocol = 0;  // the transport's: IPv6's last next header
  // A fragment of a packet; a later fragment (offset not 0) carries no transport header, and a first
  // one's transport holds only the fragment's bytes (none when they end inside its header).
  bool fragment = false;
  bool later_fragment = false;
  std::optional<FragmentPart> fragment_part;  // with `fragment`; IPv6's first fragment header
};

struct TcpPart {
  UINT16 source_port = 0;
  UINT16 destination_port = 0;
  UINT32 seq = 0;
  UINT32 ack = 0;
  UINT8 flags = 0;
  UINT16 window = 0;
  std::span<const UINT8> options;
  std::span<const UINT8> payload;
};

struct UdpPart {
  UINT16 source_port = 0;
  UINT16 destination_port = 0;
  std::span<const UINT8> payload;
};

constexpr UINT8 kNeighborSolicitation = 135;
constexpr UINT8 kNeighborAdvertisement = 136;

struct NeighborPart {
  UINT8 type = kNeighborSolicitation;
  Address target;
  std::optional<Mac> source_link;  // the source link-layer address option
  std::optional<Mac> target_link;  // the target link-layer address option
};

// The view holds spans into the frame's bytes, which must outlive it. Which parts are there follows
// what the frame carries: a frame of another EtherType, another ARP, another IP protocol or ICMPv6
// message stops at the last part it understood.
struct ParsedFrame {
  LinkType link = LinkType::kEthernet;
  std::span<const UINT8> bytes;         // the whole frame
  std::optional<EthernetPart> ethernet;  // Ethernet frames only
  UINT16 ether_type = 0;                 // the network protocol, also for cooked and raw IP frames
  // The network layer's bytes: an IP packet ends at its own length (link padding left out).
  std::span<const UINT8> network;
  std::optional<ArpPart> arp;
  std::optional<IpPart> ip;
  // The transport's bytes (header and payload) when the packet carries one it understands.
  std::span<const UINT8> transport;
  std::optional<TcpPart> tcp;
  std::optional<UdpPart> udp;
  std::optional<NeighborPart> neighbor;
};

// The view of a frame, or nullopt with a short fault ("IPv4 header beyond the frame") when the
// frame is malformed.
std::optional<ParsedFrame> parse_frame(LinkType link, std::span<const UINT8> frame, std::string* fault = nullptr);

}  // namespace captures
