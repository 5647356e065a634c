// Scripted conversations, their frames and capture files.

#include "testing/captures/builders.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "captures/checksums.h"
#include "builder_bytes.h"
#include "captures/frame_building.h"
#include "fragment_sets/fragment_sets.h"

namespace capture_builders {
namespace {

using captures::Address;
using captures::EndAddressing;
using captures::LinkType;

constexpr size_t kIpv6HeaderBytes = 40;
constexpr UINT16 kArpRequest = 1;
constexpr UINT8 kIpv6Fragment = 44;
constexpr std::array<UINT8, 4> kMssOption{2, 4, 0x05, 0xB4};  // 1460
constexpr UINT32 kSnapshotLength = 262144;
constexpr UINT16 kArphrdEther = 1;
constexpr UINT8 kCookedToUs = 0;
constexpr UINT8 kCookedOutgoing = 4;

void append16(Bytes& out, UINT16 value) {
  out.push_back(static_cast<UINT8>(value >> 8));
  out.push_back(static_cast<UINT8>(value));
}

// Little-endian, as the capture files written here hold their numbers.
void append_le(Bytes& out, UINT64 value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) out.push_back(static_cast<UINT8>(value >> (8 * i)));
}

Bytes span_bytes(std::span<const UINT8> bytes) { return Bytes(bytes.begin(), bytes.end()); }

EndAddressing end_v4(UINT8 last, UINT8 a, UINT8 b, UINT8 c) {
  return {Address::v4(a, b, c, last), {0x02, 0, 0, 0, 0, last}};
}

// Builds an IPv6 end in 2001:db8:`block`::/48 whose last address byte is `last`, with the same MAC
// scheme as end_v4. For example, block 1 and last 0x20 give 2001:db8:1::20.
EndAddressing end_v6(UINT8 last, UINT8 block) {
  std::array<UINT8, 16> bytes{0x20, 0x01, 0x0D, 0xB8, 0, block};
  bytes[15] = last;
  return {Address::v6(bytes), {0x02, 0, 0, 0, 0, last}};
}

// The header length comes from the IHL nibble times 4 (0x45 gives 20 bytes), so the checksum is
// recomputed over the whole header, options included.
void refill_ipv4_checksum(Bytes& frame) {
  const size_t header = size_t{frame[kEthernetHeaderBytes] & 0x0Fu} * 4;
  captures::fill_ipv4_header_checksum(std::span(frame).subspan(kEthernetHeaderBytes, header));
}

// Copies the frame after checking that it holds an Ethernet header, a minimal 20-byte IPv4 header
// and EtherType IPv4, so callers can edit the copy at fixed offsets.
Bytes ipv4_frame_of(std::span<const UINT8> frame) {
  if (frame.size() < kEthernetHeaderBytes + 20 || get16(frame, 12) != captures::kEtherTypeIpv4) {
    throw std::invalid_argument("not an IPv4 frame");
  }
  return span_bytes(frame);
}

// An ICMPv6 neighbour message: type, code, checksum, flags or reserved, target, one link-layer
// address option.
Bytes neighbor_message(UINT8 type, UINT32 flags, const Address& target, UINT8 option, const captures::Mac& mac) {
  // The two checksum bytes are left at zero here.
  Bytes message{type, 0, 0, 0};
  // The 32-bit flags word goes out big-endian as two 16-bit halves.
  append16(message, static_cast<UINT16>(flags >> 16));
  append16(message, static_cast<UINT16>(flags));
  message.insert(message.end(), target.bytes.begin(), target.bytes.end());
  // The caller picks the option type: neighbor_solicitation passes 1 (source link-layer),
  // neighbor_advertisement passes 2 (target link-layer).
  message.push_back(option);
  message.push_back(1);  // eight bytes
  message.insert(message.end(), mac.begin(), mac.end());
  return message;
}

// Zero-pads to a multiple of 4. Five bytes become 8, and an already aligned buffer is left
// unchanged.
void pad_to_word(Bytes& out) {
  while (out.size() % 4 != 0) out.push_back(0);
}

// Writes a pcap global header, then for each frame a record header (seconds, nanoseconds, kept
// length, wire length) and the kept bytes, all little-endian.
Bytes pcap_bytes(UINT32 link_type, std::span<const CapturedFrame> frames, UINT32 snap_length) {
  Bytes out;
  append_le(out, 0xA1B23C4D, 4);  // nanosecond timestamps
  append_le(out, 2, 2);
  append_le(out, 4, 2);
  append_le(out, 0, 8);  // time zone, accuracy
  append_le(out, snap_length, 4);
  append_le(out, link_type, 4);
  for (const CapturedFrame& frame : frames) {
    // A frame longer than the snap length is cut. A 1514-byte frame with snap length 100 records
    // 100 and 1514 and writes only 100 bytes.
    const size_t kept = std::min<size_t>(frame.bytes.size(), snap_length);
    append_le(out, frame.time_ns / 1'000'000'000, 4);
    append_le(out, frame.time_ns % 1'000'000'000, 4);
    append_le(out, kept, 4);
    append_le(out, frame.bytes.size(), 4);
    out.insert(out.end(), frame.bytes.begin(), frame.bytes.begin() + static_cast<std::ptrdiff_t>(kept));
  }
  return out;
}

// A pcapng block: type, total length, body (padded to a word), total length.
void append_block(Bytes& out, UINT32 type, Bytes body) {
  // The body is padded first so both length fields count the padding. The total adds 12 for the
  // type and the two lengths, so a 5-byte body pads to 8 and records 20.
  pad_to_word(body);
  append_le(out, type, 4);
  append_le(out, body.size() + 12, 4);
  out.insert(out.end(), body.begin(), body.end());
  append_le(out, body.size() + 12, 4);
}

// Writes a section header block, one interface description block, then one enhanced packet block
// per frame.
Bytes pcapng_bytes(UINT32 link_type, std::span<const CapturedFrame> frames) {
  Bytes out;
  Bytes section;
  append_le(section, 0x1A2B3C4D, 4);  // byte order
  append_le(section, 1, 2);
  append_le(section, 0, 2);
  append_le(section, ~UINT64{0}, 8);  // section length unknown
  append_block(out, 0x0A0D0D0A, section);
  Bytes interface;
  append_le(interface, link_type, 2);
  append_le(interface, 0, 2);
  append_le(interface, kSnapshotLength, 4);
  // The if_tsresol option is code 9 with length 1 and a one-byte value, then zero padding to a
  // word before the end-of-options marker.
  append_le(interface, 9, 2);  // if_tsresol: 10^-9 seconds
  append_le(interface, 1, 2);
  interface.push_back(9);
  pad_to_word(interface);
  append_le(interface, 0, 4);  // end of options
  append_block(out, 1, interface);
  for (const CapturedFrame& frame : frames) {
    Bytes packet;
    // Every packet names interface 0, the only interface described.
    append_le(packet, 0, 4);  // interface
    // The 64-bit nanosecond time is split into its high and low 32-bit halves. Nanoseconds are the
    // unit because of the resolution option above.
    append_le(packet, frame.time_ns >> 32, 4);
    append_le(packet, frame.time_ns & 0xFFFFFFFF, 4);
    // The captured and original lengths are equal, because pcapng output is never cut.
    append_le(packet, frame.bytes.size(), 4);
    append_le(packet, frame.bytes.size(), 4);
    packet.insert(packet.end(), frame.bytes.begin(), frame.bytes.end());
    append_block(out, 6, packet);
  }
  return out;
}

}  // namespace

Ends v4_ends(UINT8 n) {
  return {end_v4(static_cast<UINT8>(10 + n), 192, 0, 2), end_v4(20, 198, 51, 100), static_cast<UINT16>(49152 + n), 80};
}

Ends v6_ends(UINT8 n) {
  return {end_v6(static_cast<UINT8>(0x10 + n), 0), end_v6(0x20, 1), static_cast<UINT16>(49152 + n), 80};
}

void Conversation::add(std::vector<UINT8> frame) {
  // Each frame is stamped with the current clock, then the clock moves on by kStepNs. Frames are
  // therefore kStepNs apart unless wait() adds more through move_clock.
  frames_.push_back({now_, std::move(frame)});
  now_ += kStepNs;
}

TcpConversation& TcpConversation::segment(Side from, UINT8 flags, std::span<const UINT8> options,
                                          std::string_view bytes) {
  // This indexes next_seq_, where 0 is the client and 1 is the server.
  const size_t self = from == Side::kClient ? 0 : 1;
  const Side to = from == Side::kClient ? Side::kServer : Side::kClient;
  captures::TcpSegment segment;
  segment.source_port = port(from);
  segment.destination_port = port(to);
  segment.seq = next_seq_[self];
  // With ACK set, the segment acknowledges the peer's next sequence number, which is everything
  // the peer has sent so far. Without ACK the field is 0.
  segment.ack = (flags & captures::kTcpAck) != 0 ? next_seq_[1 - self] : 0;
  segment.flags = flags;
  segment.options = options;
  segment.payload = text_bytes(bytes);
  add(captures::build_tcp_frame(end(from), end(to), segment));
  // SYN and FIN each consume one sequence number, and payload consumes its length. The client
  // starting at 1000 goes to 1001 after SYN, 1004 after sending "GET", and 1005 after FIN.
  const bool takes_a_number = (flags & (captures::kTcpSyn | captures::kTcpFin)) != 0;
  next_seq_[self] += static_cast<UINT32>(bytes.size()) + (takes_a_number ? 1 : 0);
  return *this;
}

// Because the client's SYN advances its number to 1001, the server's SYN-ACK acknowledges 1001 and
// the final ACK acknowledges 5001.
TcpConversation& TcpConversation::handshake() {
  segment(Side::kClient, captures::kTcpSyn, kMssOption, {});
  segment(Side::kServer, captures::kTcpSyn | captures::kTcpAck, kMssOption, {});
  return ack(Side::kClient);
}

TcpConversation& TcpConversation::data(Side from, std::string_view bytes) {
  return segment(from, captures::kTcpPsh | captures::kTcpAck, {}, bytes);
}

TcpConversation& TcpConversation::fin(Side from) {
  return segment(from, captures::kTcpFin | captures::kTcpAck, {}, {});
}

TcpConversation& TcpConversation::ack(Side from) { return segment(from, captures::kTcpAck, {}, {}); }

TcpConversation& TcpConversation::rst(Side from) {
  return segment(from, captures::kTcpRst | captures::kTcpAck, {}, {});
}

// This yields seven frames: three for the handshake, two data segments and two FINs.
std::vector<CapturedFrame> request_and_answer(const Ends& ends, std::string_view request, std::string_view answer) {
  return TcpConversation(ends)
      .handshake()
      .data(Side::kClient, request)
      .data(Side::kServer, answer)
      .fin(Side::kClient)
      .fin(Side::kServer)
      .frames();
}

UdpExchange& UdpExchange::datagram(Side from, std::string_view bytes) {
  const Side to = from == Side::kClient ? Side::kServer : Side::kClient;
  add(captures::build_udp_frame(end(from), end(to), {port(from), port(to), text_bytes(bytes)}));
  return *this;
}

Bytes arp_frame(UINT16 operation, const EndAddressing& sender, const EndAddressing& target) {
  // Only operation 1 is treated as a request. Any other operation is built as a reply sent to
  // target.mac.
  const bool request = operation == kArpRequest;
  // A request leaves the target hardware address all zeros and goes to the broadcast MAC.
  const captures::Mac target_mac = request ? captures::Mac{} : target.mac;
  Bytes frame;
  const captures::Mac destination = request ? captures::Mac{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF} : target.mac;
  frame.insert(frame.end(), destination.begin(), destination.end());
  frame.insert(frame.end(), sender.mac.begin(), sender.mac.end());
  append16(frame, captures::kEtherTypeArp);
  // Hardware type Ethernet, protocol type IPv4, then hardware and protocol address lengths of 6
  // and 4.
  append16(frame, kArphrdEther);
  append16(frame, captures::kEtherTypeIpv4);
  frame.push_back(6);
  frame.push_back(4);
  append16(frame, operation);
  frame.insert(frame.end(), sender.mac.begin(), sender.mac.end());
  // The first four bytes of each Address are taken as its IPv4 address.
  frame.insert(frame.end(), sender.ip.bytes.begin(), sender.ip.bytes.begin() + 4);
  frame.insert(frame.end(), target_mac.begin(), target_mac.end());
  frame.insert(frame.end(), target.ip.bytes.begin(), target.ip.bytes.begin() + 4);
  return frame;
}

Bytes neighbor_solicitation(const EndAddressing& source, const EndAddressing& target) {
  // The solicited-node group ff02::1:ffXX:XXXX takes the target's last three bytes. Its multicast
  // MAC is 33:33:ff followed by the same three bytes.
  std::array<UINT8, 16> group{0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xFF};
  std::copy_n(target.ip.bytes.begin() + 13, 3, group.begin() + 13);
  const EndAddressing solicited{Address::v6(group), {0x33, 0x33, 0xFF, group[13], group[14], group[15]}};
  return captures::build_ip_frame(
      source, solicited, captures::kProtocolIcmpv6,
      neighbor_message(captures::kNeighborSolicitation, 0, target.ip, 1, source.mac));
}

Bytes neighbor_advertisement(const EndAddressing& source, const EndAddressing& destination) {
  // This value sets the solicited and override flags in the top bits of the flags word.
  constexpr UINT32 kSolicitedOverride = 0x60000000;
  return captures::build_ip_frame(
      source, destination, captures::kProtocolIcmpv6,
      neighbor_message(captures::kNeighborAdvertisement, kSolicitedOverride, source.ip, 2, source.mac));
}

Bytes with_vlan_tag(std::span<const UINT8> frame, UINT16 tag) {
  if (frame.size() < kEthernetHeaderBytes) throw std::invalid_argument("not an Ethernet frame");
  // The two MAC addresses are kept, then the 802.1Q type and tag are inserted, then the original
  // EtherType and payload follow. The frame grows by 4 bytes.
  Bytes out(frame.begin(), frame.begin() + 12);
  append16(out, captures::kEtherTypeVlan);
  append16(out, tag);
  out.insert(out.end(), frame.begin() + 12, frame.end());
  return out;
}

Bytes with_ipv4_options(std::span<const UINT8> frame, std::span<const UINT8> options) {
  Bytes out = ipv4_frame_of(frame);
  Bytes padded = span_bytes(options);
  pad_to_word(padded);
  // The check is on the padded size, so 39 option bytes pad to 40 and pass while 41 throw.
  if (padded.size() > 40) throw std::invalid_argument("IPv4 options beyond 40 bytes");
  const size_t header = size_t{out[kEthernetHeaderBytes] & 0x0Fu} * 4;
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(kEthernetHeaderBytes + header), padded.begin(), padded.end());
  // This rewrites version and IHL together. For a 20-byte header with 6 option bytes padded to 8,
  // the new IHL is 28 / 4 = 7, giving 0x47.
  out[kEthernetHeaderBytes] = static_cast<UINT8>(0x40 | (header + padded.size()) / 4);
  // The total length at offset 2 grows by the inserted bytes. The header changed, so its checksum
  // is refreshed next.
  put16(out, kEthernetHeaderBytes + 2, static_cast<UINT16>(get16(out, kEthernetHeaderBytes + 2) + padded.size()));
  refill_ipv4_checksum(out);
  return out;
}

Bytes with_ipv6_extension(std::span<const UINT8> frame, UINT8 type, std::span<const UINT8> body) {
  if (frame.size() < kEthernetHeaderBytes + kIpv6HeaderBytes || get16(frame, 12) != captures::kEtherTypeIpv6) {
    throw std::invalid_argument("not an IPv6 frame");
  }
  Bytes out = span_bytes(frame);
  // Offset 6 of the IPv6 fixed header is its next-header byte.
  const size_t next_at = kEthernetHeaderBytes + 6;
  // A fragment header has a reserved byte where the others have their length in 8 bytes past the
  // first 8.
  Bytes header{out[next_at], 0};
  header.insert(header.end(), body.begin(), body.end());
  while (header.size() % 8 != 0) header.push_back(0);
  // The length counts 8-byte units beyond the first 8. A 10-byte body plus the 2 leading bytes
  // pads to 16, giving 1.
  if (type != kIpv6Fragment) header[1] = static_cast<UINT8>(header.size() / 8 - 1);
  // The new header takes over the old next-header value, and the fixed header now points at
  // `type`, so the chain stays linked.
  out[next_at] = type;
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(kEthernetHeaderBytes + kIpv6HeaderBytes), header.begin(),
             header.end());
  // The payload length at offset 4 grows by the inserted header's size.
  put16(out, kEthernetHeaderBytes + 4, static_cast<UINT16>(get16(out, kEthernetHeaderBytes + 4) + header.size()));
  return out;
}

Bytes as_ipv4_fragment(std::span<const UINT8> frame, UINT16 offset_units, bool more_fragments) {
  Bytes out = ipv4_frame_of(frame);
  // The flags and offset word is overwritten whole: MF is 0x2000 and the offset is 13 bits in
  // 8-byte units. Any flag previously set there, such as DF, is cleared.
  put16(out, kEthernetHeaderBytes + 6, static_cast<UINT16>((more_fragments ? 0x2000 : 0) | (offset_units & 0x1FFF)));
  refill_ipv4_checksum(out);
  return out;
}

std::vector<CapturedFrame> merged(const std::vector<std::vector<CapturedFrame>>& conversations) {
  std::vector<CapturedFrame> out;
  for (const std::vector<CapturedFrame>& frames : conversations) out.insert(out.end(), frames.begin(), frames.end());
  // The sort is stable, so frames with equal times keep the order of their conversations in the
  // input.
  std::stable_sort(out.begin(), out.end(),
                   [](const CapturedFrame& a, const CapturedFrame& b) { return a.time_ns < b.time_ns; });
  return out;
}

std::vector<CapturedFrame> swapped(std::vector<CapturedFrame> frames, size_t a, size_t b) {
  // Only the bytes move, so each position keeps its timestamp and the times stay ascending.
  std::swap(frames.at(a).bytes, frames.at(b).bytes);
  return frames;
}

std::vector<CapturedFrame> repeated(std::vector<CapturedFrame> frames, size_t index) {
  // The frame is copied before the insert because the insert may reallocate the vector, which
  // would invalidate a reference.
  const CapturedFrame again = frames.at(index);
  frames.insert(frames.begin() + static_cast<std::ptrdiff_t>(index) + 1, again);
  return frames;
}

std::vector<CapturedFrame> fragmented(std::vector<CapturedFrame> frames, size_t index, size_t data_per_fragment,
                                      UINT32 identification, FragmentOrder order, UINT64 gap_ns) {
  const CapturedFrame whole = frames.at(index);
  // The original Ethernet header is put in front of every fragment.
  const std::span<const UINT8> link = std::span(whole.bytes).first(kEthernetHeaderBytes);
  fragment_sets::FragmentSet set;
  // Only EtherType IPv4 takes this path. Anything else is fragmented as IPv6.
  if (get16(whole.bytes, 12) == captures::kEtherTypeIpv4) {
    Bytes datagram = ipv4_frame_of(whole.bytes);
    // The identification is written and the checksum refreshed before the Ethernet header is
    // dropped, so every fragment inherits them.
    put16(datagram, kEthernetHeaderBytes + 4, static_cast<UINT16>(identification));
    refill_ipv4_checksum(datagram);
    datagram.erase(datagram.begin(), datagram.begin() + kEthernetHeaderBytes);
    set = fragment_sets::ipv4_fragments(datagram, data_per_fragment);
  } else {
    set = fragment_sets::ipv6_fragments(Bytes(whole.bytes.begin() + kEthernetHeaderBytes, whole.bytes.end()),
                                        data_per_fragment, identification);
  }
  if (order == FragmentOrder::kReversed) set = fragment_sets::reversed(std::move(set));
  std::vector<CapturedFrame> fragments;
  for (const Bytes& packet : set) {
    Bytes frame(link.begin(), link.end());
    frame.insert(frame.end(), packet.begin(), packet.end());
    // The i-th fragment in emitted order is stamped whole.time_ns + i * gap_ns. When reversed, the
    // last piece comes first, at the original time.
    fragments.push_back({whole.time_ns + gap_ns * fragments.size(), std::move(frame)});
  }
  // The fragments take the original frame's place at the same index.
  frames.erase(frames.begin() + static_cast<std::ptrdiff_t>(index));
  frames.insert(frames.begin() + static_cast<std::ptrdiff_t>(index), fragments.begin(), fragments.end());
  return frames;
}

std::vector<CapturedFrame> without_first(std::vector<CapturedFrame> frames, size_t count) {
  // A count of size() or more leaves an empty vector rather than throwing.
  frames.erase(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(std::min(count, frames.size())));
  return frames;
}

Bytes on_link(LinkType link, std::span<const UINT8> ethernet_frame, bool outgoing) {
  if (ethernet_frame.size() < kEthernetHeaderBytes) throw std::invalid_argument("not an Ethernet frame");
  // The source MAC sits at bytes 6 to 11 of the Ethernet header.
  const std::span<const UINT8> source = ethernet_frame.subspan(6, 6);
  const UINT16 protocol = get16(ethernet_frame, 12);
  const std::span<const UINT8> network = ethernet_frame.subspan(kEthernetHeaderBytes);
  const UINT8 packet_type = outgoing ? kCookedOutgoing : kCookedToUs;
  Bytes out;
  switch (link) {
    // Ethernet frames are returned unchanged, and raw IP keeps only the network layer.
    case LinkType::kEthernet: return span_bytes(ethernet_frame);
    case LinkType::kRawIp: return span_bytes(network);
    // The cooked header is 16 bytes: packet type, ARPHRD, address length 6, an 8-byte address
    // field (MAC plus two zero bytes), then the protocol.
    case LinkType::kLinuxCooked:
      append16(out, packet_type);
      append16(out, kArphrdEther);
      append16(out, 6);
      out.insert(out.end(), source.begin(), source.end());
      append16(out, 0);  // the address field's last two bytes
      append16(out, protocol);
      break;
    // The second cooked format is 20 bytes: protocol, reserved, a 4-byte interface index, ARPHRD,
    // packet type, address length, then the 8-byte address field.
    case LinkType::kLinuxCooked2:
      append16(out, protocol);
      append16(out, 0);  // reserved
      append16(out, 0);  // interface index 1
      append16(out, 1);
      append16(out, kArphrdEther);
      out.push_back(packet_type);
      out.push_back(6);
      out.insert(out.end(), source.begin(), source.end());
      append16(out, 0);
      break;
  }
  // Both cooked headers are followed by the unchanged network-layer bytes.
  out.insert(out.end(), network.begin(), network.end());
  return out;
}

std::vector<CapturedFrame> on_link(LinkType link, std::vector<CapturedFrame> frames) {
  for (CapturedFrame& frame : frames) frame.bytes = on_link(link, frame.bytes);
  return frames;
}

UINT32 link_number(LinkType link) {
  switch (link) {
    case LinkType::kEthernet: return kLinkEthernet;
    case LinkType::kLinuxCooked: return kLinkCooked;
    case LinkType::kLinuxCooked2: return kLinkCooked2;
    case LinkType::kRawIp: return kLinkRaw;
  }
  // This is reached only for a value outside the enumerators.
  throw std::invalid_argument("unknown link type");
}

Bytes encode_capture(Format format, UINT32 link_type, std::span<const CapturedFrame> frames) {
  // Any format other than kPcap produces pcapng.
  return format == Format::kPcap ? pcap_bytes(link_type, frames, kSnapshotLength) : pcapng_bytes(link_type, frames);
}

Bytes encode_cut_capture(UINT32 link_type, std::span<const CapturedFrame> frames, UINT32 snap_length) {
  return pcap_bytes(link_type, frames, snap_length);
}

void write_file(const std::filesystem::path& file, std::span<const UINT8> bytes) {
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // The stream state is checked after the write, so a file that failed to open also throws here.
  if (!out) throw std::runtime_error("could not write " + file.string());
}

void write_capture(const std::filesystem::path& file, Format format, LinkType link,
                   std::span<const CapturedFrame> frames) {
  write_file(file, encode_capture(format, link_number(link), frames));
}

}  // namespace capture_builders
