// Ethernet frames built whole: IPv4 (20-byte header, DF set) or IPv6 (no extension header), then a
// TCP segment (sequence and acknowledgement numbers, flags, window, options, payload), a UDP
// datagram or any other message, every checksum filled. The replayer rebuilds TCP segments with it; the capture
// builders of the tests build their conversations with it.
//
// Ordinary C++: std::invalid_argument for a frame the headers cannot carry (ends of two families,
// options beyond 40 bytes, a packet beyond 65535 bytes).
#pragma once

#include <span>
#include <vector>

#include "captures/frame.h"
#include "km/types.h"

namespace captures {

struct TcpSegment {
  UINT16 source_port = 0;
  UINT16 destination_port = 0;
  UINT32 seq = 0;
  UINT32 ack = 0;
  UINT8 flags = kTcpAck;
  UINT16 window = 65535;
  std::span<const UINT8> options;  // padded with end-of-options bytes to a whole word
  std::span<const UINT8> payload;
};

struct UdpDatagram {
  UINT16 source_port = 0;
  UINT16 destination_port = 0;
  std::span<const UINT8> payload;
};

// The frame of an IP packet carrying `message` under `protocol`, its checksum (TCP, UDP, ICMPv6)
// filled.
std::vector<UINT8> build_ip_frame(const EndAddressing& source, const EndAddressing& destination, UINT8 protocol,
                                  std::span<const UINT8> message);
std::vector<UINT8> build_tcp_frame(const EndAddressing& source, const EndAddressing& destination,
                                   const TcpSegment& segment);
std::vector<UINT8> build_udp_frame(const EndAddressing& source, const EndAddressing& destination,
                                   const UdpDatagram& datagram);

}  // namespace captures
