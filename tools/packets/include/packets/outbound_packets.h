// Outbound IPv4 packets as the stack hands them to the OUTBOUND_IPPACKET_V4 layer (and IPv6
// packets of the same make, for frames): lists of one or more net buffers, each an IP packet (TCP, UDP or another protocol) with the identification and
// addresses chosen, its bytes split over MDLs where asked, after bytes the data offset skips,
// truncated or not IPv4 at all; the classification of such a list at that layer; and the fuzz
// input of the packet walk, which carries the same shapes, with the samples that seed it.
//
// For the tests, the fuzz target and nphost, over the NDIS stand-in's shapes (ndis/control/shapes.h),
// so a kernel must run while lists are built and live. Ordinary C++: values, exceptions for misuse.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "km/types.h"
#include "ndis/control/shapes.h"
#include "wfp/control/engine.h"

namespace packet_lists {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;
constexpr uint8_t kIcmp = 1;

// a.b.c.d as the host-order number the engine's values and NetAddr carry.
constexpr uint32_t ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return (uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d;
}

// One IPv4 packet. The header is `header_words` 32-bit words (options zero), then a TCP (20 bytes)
// or UDP (8 bytes) header with the ports, or no transport header for another protocol, then the
// payload. Checksums stay 0, as the stack leaves them for the offload.
struct Ipv4Packet {
  uint8_t protocol = kTcp;
  uint32_t source = 0;  // host order
  uint32_t destination = 0;
  uint16_t source_port = 0;
  uint16_t destination_port = 0;
  uint16_t identification = 0;
  Bytes payload;
  uint8_t version = 4;       // the first byte's high nibble
  uint8_t header_words = 5;  // its low nibble

  Bytes bytes() const;
};

// One IPv6 packet: the fixed 40-byte header (hop limit 128, no extension header), then a TCP
// (20 bytes) or UDP (8 bytes) header with the ports, or no transport header for another protocol,
// then the payload. Checksums stay 0.
struct Ipv6Packet {
  uint8_t protocol = kTcp;
  std::array<uint8_t, 16> source{};  // network order
  std::array<uint8_t, 16> destination{};
  uint16_t source_port = 0;
  uint16_t destination_port = 0;
  Bytes payload;

  Bytes bytes() const;
};

// Where a packet sits in its net buffer.
struct OutboundPacket {
  Ipv4Packet packet;
  Bytes before;                        // bytes ahead of the data offset (a link header, backfill)
  std::vector<ULONG> mdl_splits;       // offsets into the packet's bytes where a new MDL begins
  std::optional<size_t> truncated_to;  // only the first bytes of the packet are there

  ndis::control::NetBufferShape shape() const;
};

// A TCP packet from source:source_port to destination:destination_port with that identification.
OutboundPacket tcp_packet(uint32_t source, uint16_t source_port, uint32_t destination, uint16_t destination_port,
                          uint16_t identification);
OutboundPacket udp_packet(uint32_t source, uint16_t source_port, uint32_t destination, uint16_t destination_port,
                          uint16_t identification);

// One list of the packets' net buffers, in order (std::invalid_argument for none).
ndis::control::BuiltLists outbound_list(const std::vector<OutboundPacket>& packets);

// The classification the stack makes of the list at OUTBOUND_IPPACKET_V4: the local and remote
// addresses (host order) as its values, the IP header size in the metadata when given.
wfp::control::ClassifyRequest outbound_ipv4_request(NET_BUFFER_LIST* list, uint32_t local, uint32_t remote,
                                                    std::optional<uint32_t> ip_header_size = 20);

// ---- The packet walk's fuzz input

// The metadata's IP header size (none when absent) and the list's net buffers.
struct WalkInput {
  std::optional<uint32_t> ip_header_size;
  std::vector<ndis::control::NetBufferShape> net_buffers;
};

// The input's bytes: a flag byte (bit 0: a header size follows as a little-endian u32), then per
// net buffer its length (u16), data offset (u8), split count (u8), the splits (u16 each) and its
// bytes. Throws std::invalid_argument for a shape the format cannot carry.
Bytes encode_walk_input(const WalkInput& input);
// Any bytes as an input: at most 64 net buffers, each cut to what the bytes hold, its data offset
// and splits brought inside it (splits sorted, repeats dropped), so that every result builds.
WalkInput decode_walk_input(std::span<const uint8_t> bytes);

// Walks of every shape the walk meets, for the fuzz target's seeds: {name, encoded input}.
std::vector<std::pair<std::string, Bytes>> sample_walk_inputs();

}  // namespace packet_lists
