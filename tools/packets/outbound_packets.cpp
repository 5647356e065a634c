// Outbound IPv4 packets, their lists and classification, and the packet walk's fuzz input.

#include "packets/outbound_packets.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "wfp/classify_records.h"
#include "wfp/layers.h"

namespace packet_lists {
namespace {

// The fixed sizes with no options: TCP's five 32-bit words and UDP's two.
constexpr size_t kTcpHeaderBytes = 20;
constexpr size_t kUdpHeaderBytes = 8;
// encode_walk_input throws past this many net buffers and decode_walk_input stops reading at it,
// so every encoded input decodes back whole.
constexpr size_t kMaxWalkNetBuffers = 64;
// The flag byte's only meaningful bit; when it is set, a little-endian u32 header size follows the
// flag.
constexpr uint8_t kWalkHasHeaderSize = 0x01;

// Network order, high byte first: 0x0050 at 2 gives out[2] = 0x00 and out[3] = 0x50. There is no
// bounds check, so `out` must already hold at + 2 bytes.
void put16(Bytes& out, size_t at, uint16_t value) {
  out[at] = static_cast<uint8_t>(value >> 8);
  out[at + 1] = static_cast<uint8_t>(value);
}

void put32(Bytes& out, size_t at, uint32_t value) {
  put16(out, at, static_cast<uint16_t>(value >> 16));
  put16(out, at + 2, static_cast<uint16_t>(value));
}

// Shared by tcp_packet and udp_packet. It fills only the addressing and identification, leaving an
// empty payload, version 4, five header words, no leading bytes, no splits and no truncation.
OutboundPacket transport_packet(uint8_t protocol, uint32_t source, uint16_t source_port, uint32_t destination,
                                uint16_t destination_port, uint16_t identification) {
  OutboundPacket packet;
  packet.packet.protocol = protocol;
  packet.packet.source = source;
  packet.packet.source_port = source_port;
  packet.packet.destination = destination;
  packet.packet.destination_port = destination_port;
  packet.packet.identification = identification;
  return packet;
}

// Lowest byte first, keeping `bytes` low bytes: 0x1234 with 2 gives 34 12. encode_walk_input
// checks the ranges first so that nothing is cut.
void append_le(Bytes& out, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Reads little-endian numbers off the front of the input; past its end every read is 0.
class Reader {
 public:
  // Holds only a view; the caller's bytes must outlive the reader.
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  bool empty() const { return at_ >= bytes_.size(); }
  // The cursor advances even past the end, so empty() turns true, and the missing high bytes read
  // as 0. A lone trailing 0x03 read as a u16 gives 3.
  uint64_t number(size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i, ++at_) {
      if (at_ < bytes_.size()) value |= uint64_t{bytes_[at_]} << (8 * i);
    }
    return value;
  }
  // Returns up to `count` bytes, fewer when the input ends. The start is clamped because number()
  // can move the cursor beyond the end.
  std::span<const uint8_t> take(size_t count) {
    const size_t start = std::min(at_, bytes_.size());
    const size_t taken = std::min(count, bytes_.size() - start);
    at_ = start + taken;
    return bytes_.subspan(start, taken);
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
};

// 20 for TCP, 8 for UDP and 0 for any other protocol, which then gets no transport header.
size_t transport_bytes(uint8_t protocol) {
  return protocol == kTcp ? kTcpHeaderBytes : protocol == kUdp ? kUdpHeaderBytes : 0;
}

// The TCP or UDP header with the ports at `at`, then the payload.
void put_transport(Bytes& out, size_t at, uint8_t protocol, uint16_t source_port, uint16_t destination_port,
                   const Bytes& payload) {
  // `out` must already be sized for at + transport + payload and zero-filled; only the nonzero
  // fields are written.
  const size_t transport = transport_bytes(protocol);
  if (transport != 0) {
    put16(out, at, source_port);
    put16(out, at + 2, destination_port);
    if (protocol == kTcp) {
      out[at + 12] = 5 << 4;  // data offset: five words
      out[at + 13] = 0x18;    // PSH, ACK
    } else {
      // The UDP length covers header and payload: 100 payload bytes give 108, cut to 16 bits.
      put16(out, at + 4, static_cast<uint16_t>(transport + payload.size()));
    }
  }
  // The payload follows the transport header, or starts right at `at` for other protocols.
  std::copy(payload.begin(), payload.end(), out.begin() + static_cast<std::ptrdiff_t>(at + transport));
}

}  // namespace

Bytes Ipv4Packet::bytes() const {
  // Five words give 20 bytes and fifteen give 60, with the option bytes left zero.
  const size_t header = size_t{header_words} * 4;
  // A header shorter than its fixed part still carries the fixed part's fields.
  Bytes out(std::max<size_t>(header, 20) + transport_bytes(protocol) + payload.size(), 0);
  // Version and header words go in as given, so the stack's odd cases (version 6, 15 words) can be
  // built. The words are masked to the low nibble.
  out[0] = static_cast<uint8_t>((version << 4) | (header_words & 0x0F));
  // The total length counts every byte built, clamped to 16 bits; a bare TCP packet of five words
  // gives 40.
  put16(out, 2, static_cast<uint16_t>(std::min<size_t>(out.size(), 0xFFFF)));
  put16(out, 4, identification);
  out[8] = 128;  // TTL
  out[9] = protocol;
  put32(out, 12, source);
  put32(out, 16, destination);
  // With fewer than five words the transport still starts at 20, while the first byte claims the
  // shorter header.
  put_transport(out, std::max<size_t>(header, 20), protocol, source_port, destination_port, payload);
  return out;
}

Bytes Ipv6Packet::bytes() const {
  constexpr size_t kHeaderBytes = 40;
  // The IPv6 payload length leaves out the 40-byte header: TCP with 10 payload bytes gives 30.
  const size_t after_header = transport_bytes(protocol) + payload.size();
  Bytes out(kHeaderBytes + after_header, 0);
  out[0] = 6 << 4;
  put16(out, 4, static_cast<uint16_t>(std::min<size_t>(after_header, 0xFFFF)));
  out[6] = protocol;
  out[7] = 128;  // hop limit
  std::copy(source.begin(), source.end(), out.begin() + 8);
  std::copy(destination.begin(), destination.end(), out.begin() + 24);
  put_transport(out, kHeaderBytes, protocol, source_port, destination_port, payload);
  return out;
}

// Truncation cuts only the packet bytes, and then the leading bytes are put in front. The data
// offset and every split move by their size: 14 leading bytes and splits {7, 20, 30} give offset
// 14 and splits {21, 34, 44}.
ndis::control::NetBufferShape OutboundPacket::shape() const {
  Bytes data = packet.bytes();
  // A truncation longer than the packet leaves it whole.
  if (truncated_to) data.resize(std::min(*truncated_to, data.size()));
  ndis::control::NetBufferShape shape;
  shape.bytes = before;
  shape.bytes.insert(shape.bytes.end(), data.begin(), data.end());
  shape.data_offset = static_cast<ULONG>(before.size());
  for (ULONG split : mdl_splits) shape.mdl_splits.push_back(static_cast<ULONG>(before.size()) + split);
  return shape;
}

OutboundPacket tcp_packet(uint32_t source, uint16_t source_port, uint32_t destination, uint16_t destination_port,
                          uint16_t identification) {
  return transport_packet(kTcp, source, source_port, destination, destination_port, identification);
}

OutboundPacket udp_packet(uint32_t source, uint16_t source_port, uint32_t destination, uint16_t destination_port,
                          uint16_t identification) {
  return transport_packet(kUdp, source, source_port, destination, destination_port, identification);
}

ndis::control::BuiltLists outbound_list(const std::vector<OutboundPacket>& packets) {
  ndis::control::NetBufferListShape list;
  // Each packet becomes one net buffer of the single list, in the order given.
  for (const OutboundPacket& packet : packets) list.net_buffers.push_back(packet.shape());
  return ndis::control::BuiltLists({list});
}

wfp::control::ClassifyRequest outbound_ipv4_request(NET_BUFFER_LIST* list, uint32_t local, uint32_t remote,
                                                    std::optional<uint32_t> ip_header_size) {
  wfp::control::ClassifyRequest request;
  request.layer_key = FWPM_LAYER_OUTBOUND_IPPACKET_V4;
  request.layer_id = FWPS_LAYER_OUTBOUND_IPPACKET_V4;
  // Sized to the layer's field count, with every field but the two addresses left default.
  request.fields.resize(FWPS_FIELD_OUTBOUND_IPPACKET_V4_MAX);
  auto address = [&](UINT32 position, const GUID& key, uint32_t value) {
    request.fields[position].condition_key = key;
    request.fields[position].value.type = FWP_UINT32;
    request.fields[position].value.uint32 = value;
  };
  address(FWPS_FIELD_OUTBOUND_IPPACKET_V4_IP_LOCAL_ADDRESS, FWPM_CONDITION_IP_LOCAL_ADDRESS, local);
  address(FWPS_FIELD_OUTBOUND_IPPACKET_V4_IP_REMOTE_ADDRESS, FWPM_CONDITION_IP_REMOTE_ADDRESS, remote);
  // The metadata flag is set only when a size is given, so nullopt models a classification without
  // the IP header size.
  if (ip_header_size) {
    request.metadata.currentMetadataValues |= FWPS_METADATA_FIELD_IP_HEADER_SIZE;
    request.metadata.ipHeaderSize = *ip_header_size;
  }
  // The request points at the caller's list, which must stay alive while the request is used.
  request.layer_data = list;
  return request;
}

Bytes encode_walk_input(const WalkInput& input) {
  Bytes out;
  out.push_back(input.ip_header_size ? kWalkHasHeaderSize : 0);
  if (input.ip_header_size) append_le(out, *input.ip_header_size, 4);
  // Checked after the flag and size are appended, but the throw discards `out`.
  if (input.net_buffers.size() > kMaxWalkNetBuffers) throw std::invalid_argument("more net buffers than a walk takes");
  for (const ndis::control::NetBufferShape& nb : input.net_buffers) {
    // Each field must fit its width in the format: the length in a u16, the data offset and split
    // count in a u8.
    if (nb.bytes.size() > std::numeric_limits<uint16_t>::max() ||
        nb.data_offset > std::numeric_limits<uint8_t>::max() ||
        nb.mdl_splits.size() > std::numeric_limits<uint8_t>::max()) {
      throw std::invalid_argument("a net buffer the walk input cannot carry");
    }
    append_le(out, nb.bytes.size(), 2);
    append_le(out, nb.data_offset, 1);
    append_le(out, nb.mdl_splits.size(), 1);
    for (ULONG split : nb.mdl_splits) append_le(out, split, 2);
    out.insert(out.end(), nb.bytes.begin(), nb.bytes.end());
  }
  return out;
}

WalkInput decode_walk_input(std::span<const uint8_t> bytes) {
  Reader reader(bytes);
  WalkInput input;
  // Other bits of the flag byte are ignored.
  if ((reader.number(1) & kWalkHasHeaderSize) != 0) input.ip_header_size = static_cast<uint32_t>(reader.number(4));
  // Bytes left after 64 net buffers are ignored. The input 00 03 yields one empty net buffer:
  // length 3, then offset and split count read as 0, and take() finds nothing.
  while (!reader.empty() && input.net_buffers.size() < kMaxWalkNetBuffers) {
    const size_t length = reader.number(2);
    const ULONG data_offset = static_cast<ULONG>(reader.number(1));
    const size_t split_count = reader.number(1);
    std::vector<ULONG> splits;
    for (size_t i = 0; i < split_count; ++i) splits.push_back(static_cast<ULONG>(reader.number(2)));
    const std::span<const uint8_t> taken = reader.take(length);
    ndis::control::NetBufferShape nb;
    nb.bytes.assign(taken.begin(), taken.end());
    const ULONG size = static_cast<ULONG>(nb.bytes.size());
    // An offset past the bytes is brought to their end: 200 on 50 bytes becomes 50.
    nb.data_offset = std::min(data_offset, size);
    // Sorted and deduplicated, then splits at 0 or at or past the end are dropped, so {30, 0, 30,
    // 99} on 50 bytes leaves {30}.
    std::sort(splits.begin(), splits.end());
    splits.erase(std::unique(splits.begin(), splits.end()), splits.end());
    for (ULONG split : splits) {
      if (split > 0 && split < size) nb.mdl_splits.push_back(split);
    }
    input.net_buffers.push_back(std::move(nb));
  }
  return input;
}

std::vector<std::pair<std::string, Bytes>> sample_walk_inputs() {
  const uint32_t local = ipv4(10, 0, 0, 5);
  const uint32_t peer_a = ipv4(192, 0, 2, 7);
  const uint32_t peer_b = ipv4(198, 51, 100, 9);
  auto shapes = [](std::vector<OutboundPacket> packets) {
    std::vector<ndis::control::NetBufferShape> out;
    for (const OutboundPacket& packet : packets) out.push_back(packet.shape());
    return out;
  };
  // The header size defaults to 20, a five-word IPv4 header; the last two samples pass none and
  // 19.
  auto walk = [&](std::vector<OutboundPacket> packets, std::optional<uint32_t> header_size = 20) {
    return encode_walk_input({header_size, shapes(std::move(packets))});
  };
  OutboundPacket split = tcp_packet(local, 49152, peer_a, 80, 21);
  // Fourteen 0xEE bytes ahead of the packet, so the splits at packet offsets 7, 20 and 30 sit at
  // 21, 34 and 44 in the buffer.
  split.before = Bytes(14, 0xEE);
  split.mdl_splits = {7, 20, 30};
  OutboundPacket truncated = tcp_packet(local, 49152, peer_a, 80, 22);
  // Thirty bytes keep the 20-byte IP header and half of the 20-byte TCP header.
  truncated.truncated_to = 30;
  OutboundPacket ipv6 = tcp_packet(local, 49152, peer_a, 80, 23);
  // Only the first byte's version changes; the rest keeps the IPv4 layout.
  ipv6.packet.version = 6;
  OutboundPacket long_header = udp_packet(local, 53000, peer_b, 53, 24);
  // Fifteen words make a 60-byte header, so the UDP header starts at 60.
  long_header.packet.header_words = 15;
  // Built as TCP and then switched to ICMP, so bytes() writes no transport header and the zero
  // ports go unused.
  OutboundPacket icmp = tcp_packet(local, 0, peer_b, 0, 25);
  icmp.packet.protocol = kIcmp;
  return {
      {"two_groups", walk({tcp_packet(local, 49152, peer_a, 80, 10), tcp_packet(local, 49152, peer_a, 80, 11),
                           tcp_packet(local, 49152, peer_a, 80, 12), tcp_packet(local, 49153, peer_b, 443, 7)})},
      {"descending", walk({udp_packet(local, 53000, peer_b, 53, 12), udp_packet(local, 53000, peer_b, 53, 11),
                           udp_packet(local, 53000, peer_b, 53, 10)})},
      {"repeated_group", walk({tcp_packet(local, 49152, peer_a, 80, 10), tcp_packet(local, 49152, peer_a, 80, 11),
                               tcp_packet(local, 49153, peer_b, 443, 7), tcp_packet(local, 49152, peer_a, 80, 11)})},
      {"wrapping", walk({tcp_packet(local, 49152, peer_a, 80, 0xFFFF), tcp_packet(local, 49152, peer_a, 80, 0)})},
      {"split_with_link_header", walk({split, tcp_packet(local, 49152, peer_a, 80, 22)})},
      {"other_protocols", walk({icmp, long_header})},
      {"truncated", walk({tcp_packet(local, 49152, peer_a, 80, 21), truncated})},
      {"not_ipv4", walk({tcp_packet(local, 49152, peer_a, 80, 22), ipv6})},
      {"no_header_size", walk({tcp_packet(local, 49152, peer_a, 80, 10)}, std::nullopt)},
      {"short_header_size", walk({tcp_packet(local, 49152, peer_a, 80, 10)}, 19)},
  };
}

}  // namespace packet_lists
