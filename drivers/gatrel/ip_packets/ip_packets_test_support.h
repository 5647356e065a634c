// What the IP packet layer's tests share: the local host and two peers, packets to each, and the
// NetAddr the walk makes of an endpoint.
#pragma once

#include "corbel/net_addr.h"
#include "records/associations.h"
#include "packets/outbound_packets.h"

namespace ip_packets_cases {

using packet_lists::ipv4;
using packet_lists::OutboundPacket;

inline constexpr uint32_t kLocal = ipv4(10, 0, 0, 5);
inline constexpr uint32_t kPeerA = ipv4(192, 0, 2, 7);
inline constexpr uint32_t kPeerB = ipv4(198, 51, 100, 9);

// 10.0.0.5:49152 -> 192.0.2.7:80 and 10.0.0.5:49153 -> 198.51.100.9:443, TCP.
inline OutboundPacket to_a(uint16_t identification) {
  return packet_lists::tcp_packet(kLocal, 49152, kPeerA, 80, identification);
}
inline OutboundPacket to_b(uint16_t identification) {
  return packet_lists::tcp_packet(kLocal, 49153, kPeerB, 443, identification);
}

inline NetAddr source_of(const OutboundPacket& packet) {
  return association_records::ipv4_endpoint(packet.packet.source, packet.packet.source_port, packet.packet.protocol);
}
inline NetAddr destination_of(const OutboundPacket& packet) {
  return association_records::ipv4_endpoint(packet.packet.destination, packet.packet.destination_port, packet.packet.protocol);
}

}  // namespace ip_packets_cases
