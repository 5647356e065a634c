// Link-layer frames for the tests of the MAC-frame callouts and the MAC-layer custom send: Ethernet
// frames carrying ARP, IPv4 with options and IPv6 with extension headers, and the MDL splits that
// lay a frame's bytes over runs (for ndis::control::NetBufferShape and ndis::control::net_buffer).
//
// Ordinary C++: values, std::invalid_argument for a frame the format cannot carry. The IPv4 header
// checksum is the capture library's (captures/checksums.h), apart from the one the drivers compute.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "km/types.h"
#include "packets/outbound_packets.h"

namespace frames {

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;
using Ipv6Address = std::array<uint8_t, 16>;

constexpr size_t kEthernetHeaderBytes = 14;
constexpr uint16_t kEtherTypeIpv4 = 0x0800;
constexpr uint16_t kEtherTypeArp = 0x0806;
constexpr uint16_t kEtherTypeIpv6 = 0x86DD;

// IPv6 next-header values of the extension headers, and one no stack knows.
constexpr uint8_t kHopByHop = 0;
constexpr uint8_t kRouting = 43;
constexpr uint8_t kFragment = 44;
constexpr uint8_t kDestinationOptions = 60;
constexpr uint8_t kUnknownNextHeader = 253;

// An Ethernet II frame: destination, source, EtherType, then the payload.
Bytes ethernet(const Mac& destination, const Mac& source, uint16_t ether_type, std::span<const uint8_t> payload);

// An ARP packet for IPv4 over Ethernet (28 bytes); addresses in host order.
struct Arp {
  uint16_t operation = 1;  // 1 request, 2 reply
  Mac sender_mac{};
  uint32_t sender_ip = 0;
  Mac target_mac{};
  uint32_t target_ip = 0;

  Bytes bytes() const;
};

// An IPv4 packet built by packet_lists::Ipv4Packet (its header words follow the options: the
// options, padded with zeros to a whole word, at most 40 bytes), with the flags and fragment offset
// word and the header checksum filled in.
struct Ipv4 {
  packet_lists::Ipv4Packet packet;
  Bytes options;
  uint16_t flags_and_offset = 0;  // bytes 6 and 7: DF 0x4000, MF 0x2000, offset in 8-byte units

  Bytes bytes() const;
};

// One IPv6 extension header. For hop-by-hop, routing and destination options `data` follows the
// next-header and length bytes and is padded with zeros (Pad1 options) to a multiple of 8 bytes in
// all; a fragment header's data is its 6 bytes (fragment_data). The type is the value the header
// before it names as its next header.
struct ExtensionHeader {
  uint8_t type = kDestinationOptions;
  Bytes data;
};

// A fragment header's 6 data bytes: offset in 8-byte units, the more-fragments flag, identification.
Bytes fragment_data(uint16_t offset_units, bool more_fragments, uint32_t identification);

// An IPv6 packet: the fixed header, the extension headers in order, then `payload` under the last
// next header `protocol` (kUnknownNextHeader for a chain that ends in a header no stack knows).
struct Ipv6 {
  Ipv6Address source{};
  Ipv6Address destination{};
  uint8_t hop_limit = 64;
  uint8_t protocol = packet_lists::kUdp;
  std::vector<ExtensionHeader> extensions;
  Bytes payload;

  Bytes bytes() const;
  // The fixed header and the extension headers: where `protocol`'s bytes begin.
  size_t headers_length() const;
};

// The MDL splits (offsets where a new MDL begins) of runs of the given lengths, in order: an empty
// length gives two splits at the same offset.
std::vector<ULONG> runs_of(std::span<const size_t> lengths);
// The splits of `length` bytes in `count` runs as even as can be, the longer runs first. Throws for
// no run or more runs than bytes.
std::vector<ULONG> even_runs(size_t length, size_t count);
// The splits of `length` bytes in `count` non-empty runs of lengths drawn from `seed`: any layout
// of a frame over MDLs, the same for the same seed. Throws as even_runs does.
std::vector<ULONG> random_runs(size_t length, size_t count, uint32_t seed);

}  // namespace frames
