// Packets as the stack hands them to the ALE layers: the bytes of an IP packet with its TCP or
// UDP header.
#pragma once

#include <vector>

#include "hostsim/life.h"

namespace hostsim {

// TCP flag bits.
inline constexpr UINT8 kTcpFin = 0x01;
inline constexpr UINT8 kTcpSyn = 0x02;
inline constexpr UINT8 kTcpRst = 0x04;
inline constexpr UINT8 kTcpAck = 0x10;

struct PacketBytes {
  std::vector<UINT8> bytes;
  ULONG ip_header_size = 0;
  ULONG transport_header_size = 0;
};

// An IP packet from `source` to `destination` (one family) carrying a TCP segment with
// `tcp_flags` or a UDP datagram, and `payload`; checksums filled in.
PacketBytes build_packet(Protocol protocol, const Endpoint& source, const Endpoint& destination, UINT8 tcp_flags,
                         const std::vector<UINT8>& payload);

}  // namespace hostsim
