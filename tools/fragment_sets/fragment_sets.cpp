// The fragment-set builders: datagrams with seeded payloads, fragments of any data range, the cuts
// and orders of whole sets.

#include "fragment_sets/fragment_sets.h"

#include <algorithm>
#include <random>
#include <span>
#include <stdexcept>

#include "captures/checksums.h"

namespace fragment_sets {

namespace {

// Next-header and flag values from the IP formats: 0 is the IPv6 hop-by-hop header, 44 the IPv6
// fragment header, and 0x2000 the more-fragments bit in the IPv4 flags and fragment offset field.
constexpr uint8_t kHopByHop = 0;
constexpr uint8_t kFragment = 44;
constexpr uint16_t kMoreFragments = 0x2000;

// Writes the low 16 bits of value in network byte order and drops any higher bits; 0x1234 becomes
// the bytes 0x12, 0x34.
void put16(Bytes& bytes, size_t at, size_t value) {
  bytes[at] = static_cast<uint8_t>(value >> 8);
  bytes[at + 1] = static_cast<uint8_t>(value);
}
// Two 16-bit writes, high half first, so 0xC0000201 lands as C0 00 02 01.
void put32(Bytes& bytes, size_t at, uint32_t value) {
  put16(bytes, at, value >> 16);
  put16(bytes, at + 2, value & 0xFFFF);
}
// Reads a big-endian 16-bit field, the inverse of put16.
size_t get16(const Bytes& bytes, size_t at) { return (size_t{bytes[at]} << 8) | bytes[at + 1]; }

// Each byte is the low 8 bits of one mt19937 draw. The same seed and length always give the same
// bytes, so a test can rebuild a payload and compare.
Bytes seeded(size_t length, uint32_t seed) {
  std::mt19937 generator(seed);
  Bytes bytes(length);
  for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(generator());
  return bytes;
}

// The header length comes from the IHL nibble in 32-bit words: 0x45 gives 5 * 4 = 20 bytes. Only
// those bytes are handed on, since the IPv4 checksum covers the header alone.
void fill_checksum(Bytes& packet) {
  const size_t header = (packet[0] & 0x0F) * 4u;
  captures::fill_ipv4_header_checksum(std::span<UINT8>(packet.data(), header));
}

// The next header that the datagram's data goes under, and where that byte lies.
size_t next_header_position(const Bytes& datagram) { return datagram[6] == kHopByHop ? kIpv6HeaderBytes : 6; }

// Offsets must be multiples of 8 because both fragment formats count offsets in 8-byte units.
// offset is checked against data_length first, so data_length - offset cannot wrap. With 100 data
// bytes, offset 96 and length 8 throws, since 8 > 4.
void check_cut(size_t offset, size_t length, size_t data_length) {
  if (offset % 8 != 0 || offset > data_length || length > data_length - offset) {
    throw std::invalid_argument("fragment range outside the datagram's data or off an 8-byte boundary");
  }
}

}  // namespace

// 0x45 means version 4 with a 20-byte header; TTL is 64. Flags and fragment offset stay zero, so
// the don't-fragment bit is clear unless a caller sets it.
Bytes ipv4_datagram(const Datagram& facts, size_t data_length) {
  Bytes packet(kIpv4HeaderBytes, 0);
  packet[0] = 0x45;
  put16(packet, 2, (kIpv4HeaderBytes + data_length) & 0xFFFF);
  put16(packet, 4, facts.identification & 0xFFFF);
  packet[8] = 64;
  packet[9] = facts.protocol;
  put32(packet, 12, facts.ipv4_source);
  put32(packet, 16, facts.ipv4_destination);
  // The checksum is filled before the data is appended; fill_checksum reads only the header span
  // in any case.
  fill_checksum(packet);
  const Bytes data = seeded(data_length, facts.seed);
  packet.insert(packet.end(), data.begin(), data.end());
  return packet;
}

// 0x60 means version 6 with traffic class and flow label zero; hop limit is 64.
Bytes ipv6_datagram(const Datagram& facts, size_t payload_length) {
  Bytes packet(kIpv6HeaderBytes, 0);
  packet[0] = 0x60;
  const size_t extension = facts.hop_by_hop ? 8 : 0;
  put16(packet, 4, (extension + payload_length) & 0xFFFF);
  // With a hop-by-hop header, the fixed header names header 0 and the upper protocol moves into
  // the hop-by-hop header's first byte.
  packet[6] = facts.hop_by_hop ? kHopByHop : facts.protocol;
  packet[7] = 64;
  std::copy(facts.ipv6_source.begin(), facts.ipv6_source.end(), packet.begin() + 8);
  std::copy(facts.ipv6_destination.begin(), facts.ipv6_destination.end(), packet.begin() + 24);
  if (facts.hop_by_hop) {
    // Next header, length 0, then a PadN option of 4 bytes.
    const Bytes hop_by_hop = {facts.protocol, 0, 1, 4, 0, 0, 0, 0};
    packet.insert(packet.end(), hop_by_hop.begin(), hop_by_hop.end());
  }
  const Bytes data = seeded(payload_length, facts.seed);
  packet.insert(packet.end(), data.begin(), data.end());
  return packet;
}

// IHL * 4. at() throws std::out_of_range on an empty vector.
size_t ipv4_data_offset(const Bytes& datagram) { return (datagram.at(0) & 0x0F) * 4u; }

// Only one hop-by-hop header is looked at. Its length byte counts 8-byte units beyond the first 8,
// so length 0 gives 40 + 8 = 48.
size_t ipv6_data_offset(const Bytes& datagram) {
  return datagram.at(6) == kHopByHop ? kIpv6HeaderBytes + (datagram.at(kIpv6HeaderBytes + 1) + 1u) * 8u
                                     : kIpv6HeaderBytes;
}

// The data length comes from the vector's size, not from the total length field, so datagrams
// above 65535 bytes still cut correctly. The datagram's don't-fragment bit (0x4000) is kept and
// more-fragments is set as asked; offset 16 with more gives 0x2000 | 2 = 0x2002. The checksum is
// then recomputed because total length and flags changed.
Bytes ipv4_fragment(const Bytes& datagram, size_t offset, size_t length, bool more) {
  const size_t header = ipv4_data_offset(datagram);
  check_cut(offset, length, datagram.size() - header);
  Bytes packet(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(header));
  const auto data = datagram.begin() + static_cast<std::ptrdiff_t>(header + offset);
  packet.insert(packet.end(), data, data + static_cast<std::ptrdiff_t>(length));
  put16(packet, 2, header + length);
  put16(packet, 6, (get16(datagram, 6) & 0x4000) | (more ? kMoreFragments : 0) | (offset / 8));
  fill_checksum(packet);
  return packet;
}

Bytes ipv6_fragment(const Bytes& datagram, size_t offset, size_t length, bool more, uint32_t identification) {
  const size_t unfragmentable = ipv6_data_offset(datagram);
  check_cut(offset, length, datagram.size() - unfragmentable);
  Bytes packet(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(unfragmentable));
  // The position is read from the datagram but used on packet, which is a byte-for-byte copy of
  // the unfragmentable part, so it points at the same next-header byte.
  const size_t position = next_header_position(datagram);
  Bytes fragment_header(kFragmentHeaderBytes, 0);
  fragment_header[0] = packet[position];
  // The 13-bit offset field counts 8-byte units and sits above 3 low bits, so a byte offset that
  // is a multiple of 8 already equals the shifted field. Offset 1232 with more gives 0x04D0 | 1.
  put16(fragment_header, 2, offset | (more ? 1 : 0));
  put32(fragment_header, 4, identification);
  // The original next header must be copied into the fragment header before this overwrite, or it
  // would be lost.
  packet[position] = kFragment;
  packet.insert(packet.end(), fragment_header.begin(), fragment_header.end());
  const auto data = datagram.begin() + static_cast<std::ptrdiff_t>(unfragmentable + offset);
  packet.insert(packet.end(), data, data + static_cast<std::ptrdiff_t>(length));
  // Set last, after every insert: the payload length counts everything behind the 40-byte fixed
  // header, including the hop-by-hop and fragment headers.
  put16(packet, 4, packet.size() - kIpv6HeaderBytes);
  return packet;
}

// The `offset == 0` clause makes empty data give one fragment with no data and more-fragments
// clear; the break then ends the loop. With 20 data bytes at 8 per fragment, the lengths are 8, 8,
// 4, and more-fragments is set on the first two only.
FragmentSet ipv4_fragments(const Bytes& datagram, size_t data_per_fragment) {
  if (data_per_fragment == 0 || data_per_fragment % 8 != 0) throw std::invalid_argument("fragment size");
  const size_t data_length = datagram.size() - ipv4_data_offset(datagram);
  FragmentSet set;
  for (size_t offset = 0; offset < data_length || offset == 0; offset += data_per_fragment) {
    const size_t length = std::min(data_per_fragment, data_length - offset);
    set.push_back(ipv4_fragment(datagram, offset, length, offset + length < data_length));
    if (length == 0) break;
  }
  return set;
}

// Every fragment carries the same identification, which ties the set together.
FragmentSet ipv6_fragments(const Bytes& datagram, size_t data_per_fragment, uint32_t identification) {
  if (data_per_fragment == 0 || data_per_fragment % 8 != 0) throw std::invalid_argument("fragment size");
  const size_t data_length = datagram.size() - ipv6_data_offset(datagram);
  FragmentSet set;
  for (size_t offset = 0; offset < data_length || offset == 0; offset += data_per_fragment) {
    const size_t length = std::min(data_per_fragment, data_length - offset);
    set.push_back(ipv6_fragment(datagram, offset, length, offset + length < data_length, identification));
    if (length == 0) break;
  }
  return set;
}

FragmentSet reversed(FragmentSet set) {
  std::reverse(set.begin(), set.end());
  return set;
}

// A Fisher–Yates pass driven by mt19937. The same seed and set size give the same order; sets of 0
// or 1 come back unchanged.
FragmentSet shuffled(FragmentSet set, uint32_t seed) {
  std::mt19937 generator(seed);
  for (size_t i = set.size(); i > 1; --i) std::swap(set[i - 1], set[generator() % i]);
  return set;
}

// at() throws std::out_of_range for a bad index. The fragment is copied first because inserting
// from a reference into the same vector could read it after reallocation.
FragmentSet duplicated(FragmentSet set, size_t index) {
  const Bytes copy = set.at(index);
  set.insert(set.begin() + static_cast<std::ptrdiff_t>(index) + 1, copy);
  return set;
}

// For IPv6 this walks the header chain from byte 6 until the next header is 44, stepping by each
// header's (length + 1) * 8. For a packet from ipv6_fragment with hop-by-hop, 0 at byte 6 leads to
// 40; reading 44 there moves data to 48, and past the fragment header to 56.
Bytes with_data_byte_changed(Bytes fragment, size_t at) {
  const bool ipv4 = (fragment.at(0) >> 4) == 4;
  size_t data = ipv4 ? ipv4_data_offset(fragment) : kIpv6HeaderBytes;
  if (!ipv4) {
    uint8_t next = fragment.at(6);
    while (next != kFragment) {
      next = fragment.at(data);
      data += (fragment.at(data + 1) + 1u) * 8u;
    }
    data += kFragmentHeaderBytes;
  }
  // XOR with 0xFF always changes the byte. The IPv4 checksum covers only the header, so it stays
  // valid.
  fragment.at(data + at) ^= 0xFF;
  return fragment;
}

}  // namespace fragment_sets
