// Ethernet frames of one IP packet carrying a TCP segment, a UDP datagram or another message,
// checksums filled.

#include "captures/frame_building.h"

#include <algorithm>
#include <stdexcept>

#include "layout.h"
#include "captures/checksums.h"

namespace captures {
namespace {

constexpr size_t kMaxTcpOptionBytes = 40;
constexpr UINT8 kTimeToLive = 64;
constexpr UINT16 kDontFragment = 0x4000;

}  // namespace

// Writes the Ethernet header, then a fixed IP header (IPv4 with no options, IPv6 with no extension
// headers), then the message. The IPv4 header checksum and the transport checksum are filled last,
// because each sum covers bytes written before it. Throws when the two ends are of different
// families or when the length field cannot hold the packet.
std::vector<UINT8> build_ip_frame(const EndAddressing& source, const EndAddressing& destination, UINT8 protocol,
                                  std::span<const UINT8> message) {
  // Both addresses go into one header, and the pseudo-header sum takes them as one family, so
  // mixed ends cannot make a packet.
  if (source.ip.version != destination.ip.version) throw std::invalid_argument("a packet between two IP families");
  const bool v4 = source.ip.version == IpVersion::k4;
  const size_t ip_header = v4 ? kIpv4MinHeaderBytes : kIpv6HeaderBytes;
  // IPv4 counts its header in its length, IPv6 only what follows it.
  const size_t ip_length = v4 ? ip_header + message.size() : message.size();
  // IPv4 thus allows 65535 less its header of message, while IPv6 allows the full 65535 bytes,
  // since its length field leaves the 40-byte header out.
  if (ip_length > 0xFFFF) throw std::invalid_argument("an IP packet beyond 65535 bytes");
  // Zero-filled, so every header field not written below stays 0 (IPv4 identification, IPv6
  // traffic class and flow label).
  std::vector<UINT8> frame(kEthernetHeaderBytes + ip_header + message.size(), 0);
  const std::span<UINT8> out(frame);
  // Ethernet header: destination MAC at byte 0, source MAC at byte 6, EtherType at byte 12.
  put_bytes(out, 0, destination.mac);
  put_bytes(out, 6, source.mac);
  put16(out, 12, v4 ? kEtherTypeIpv4 : kEtherTypeIpv6);
  const std::span<UINT8> ip = out.subspan(kEthernetHeaderBytes, ip_header);
  if (v4) {
    // Version 4 in the top nibble and a header length of 5 words, which matches the option-less
    // header laid out here.
    ip[0] = 0x45;
    put16(ip, 2, static_cast<UINT16>(ip_length));
    put16(ip, 6, kDontFragment);
    ip[8] = kTimeToLive;
    ip[9] = protocol;
    put_bytes(ip, 12, source.ip.packet_bytes());
    put_bytes(ip, 16, destination.ip.packet_bytes());
    // Called only after every other header byte is in place, as the sum covers all of them.
    fill_ipv4_header_checksum(ip);
  } else {
    // Version 6 in the top nibble; the rest of the first word stays zero.
    ip[0] = 0x60;
    put16(ip, 4, static_cast<UINT16>(ip_length));
    ip[6] = protocol;
    ip[7] = kTimeToLive;
    put_bytes(ip, 8, source.ip.packet_bytes());
    put_bytes(ip, 24, destination.ip.packet_bytes());
  }
  const std::span<UINT8> transport = out.subspan(kEthernetHeaderBytes + ip_header);
  put_bytes(transport, 0, message);
  // Runs after the message is copied, since its sum covers the message and a pseudo-header built
  // from both addresses.
  fill_transport_checksum(source.ip, destination.ip, protocol, transport);
  return frame;
}

std::vector<UINT8> build_tcp_frame(const EndAddressing& source, const EndAddressing& destination,
                                   const TcpSegment& segment) {
  if (segment.options.size() > kMaxTcpOptionBytes) throw std::invalid_argument("TCP options beyond 40 bytes");
  // Options are padded with zeros up to a multiple of four: 3 option bytes round to 4, 4 stay 4,
  // and 5 round to 8.
  const size_t header = kTcpMinHeaderBytes + (segment.options.size() + 3) / 4 * 4;
  std::vector<UINT8> tcp(header + segment.payload.size(), 0);
  put16(tcp, 0, segment.source_port);
  put16(tcp, 2, segment.destination_port);
  put32(tcp, 4, segment.seq);
  put32(tcp, 8, segment.ack);
  // The data offset counts 32-bit words in the top four bits of byte 12, so a 24-byte header
  // writes 6 << 4 = 0x60.
  tcp[12] = static_cast<UINT8>(header / 4 << 4);
  tcp[13] = segment.flags;
  put16(tcp, 14, segment.window);
  put_bytes(tcp, kTcpMinHeaderBytes, segment.options);
  put_bytes(tcp, header, segment.payload);
  // The TCP checksum is left zero here; build_ip_frame fills it once it knows the addresses.
  return build_ip_frame(source, destination, kProtocolTcp, tcp);
}

std::vector<UINT8> build_udp_frame(const EndAddressing& source, const EndAddressing& destination,
                                   const UdpDatagram& datagram) {
  const size_t length = kUdpHeaderBytes + datagram.payload.size();
  // The UDP length field holds the header plus the payload in 16 bits, so anything longer cannot
  // be written. build_ip_frame then applies its own IP length check.
  if (length > 0xFFFF) throw std::invalid_argument("a UDP datagram beyond 65535 bytes");
  std::vector<UINT8> udp(length, 0);
  put16(udp, 0, datagram.source_port);
  put16(udp, 2, datagram.destination_port);
  put16(udp, 4, static_cast<UINT16>(length));
  put_bytes(udp, kUdpHeaderBytes, datagram.payload);
  return build_ip_frame(source, destination, kProtocolUdp, udp);
}

}  // namespace captures
