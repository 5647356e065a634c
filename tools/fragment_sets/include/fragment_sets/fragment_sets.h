// Fragment sets: an IPv4 or IPv6 datagram cut into fragments (bare IP packets, no link header), the
// fragments in order, reversed, shuffled with a fixed seed, with a fragment repeated, and
// fragments of any range of the datagram's data, with its bytes or with others, for overlaps.
//
// Ordinary C++: values; std::invalid_argument for a cut the format cannot carry.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace fragment_sets {

using Bytes = std::vector<uint8_t>;
using FragmentSet = std::vector<Bytes>;

constexpr size_t kIpv4HeaderBytes = 20;
constexpr size_t kIpv6HeaderBytes = 40;
constexpr size_t kFragmentHeaderBytes = 8;

// The facts of a datagram the builders make.
struct Datagram {
  uint8_t protocol = 17;
  uint32_t identification = 0x1234;  // IPv4 uses the low 16 bits
  uint32_t ipv4_source = 0xC6336407;        // 198.51.100.7
  uint32_t ipv4_destination = 0xC000020A;   // 192.0.2.10
  std::array<uint8_t, 16> ipv6_source = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x07};
  std::array<uint8_t, 16> ipv6_destination = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a};
  bool hop_by_hop = false;  // IPv6: a hop-by-hop header (8 bytes) in front of the payload
  uint32_t seed = 1;        // of the payload's bytes
};

// An IPv4 datagram (20-byte header, checksum set) with `data_length` bytes of data drawn from the
// seed. Lengths beyond 65535 give a total length field of the low 16 bits: only a fragment set can
// carry such a datagram.
Bytes ipv4_datagram(const Datagram& facts, size_t data_length);
// An IPv6 datagram: the fixed header, the hop-by-hop header when asked, then `payload_length` bytes
// drawn from the seed; the payload length field counts the hop-by-hop header too (its low 16 bits).
Bytes ipv6_datagram(const Datagram& facts, size_t payload_length);

// The fragment of an IPv4 datagram holding data bytes [offset, offset + length) (offset a multiple
// of 8), more-fragments set when `more`; its header is the datagram's with total length, flags and
// checksum set.
Bytes ipv4_fragment(const Bytes& datagram, size_t offset, size_t length, bool more);
// The IPv6 counterpart: the datagram's unfragmentable part (the fixed header and a hop-by-hop
// header), a fragment header with the datagram's next header and `identification`, then the data
// bytes; the payload length field set.
Bytes ipv6_fragment(const Bytes& datagram, size_t offset, size_t length, bool more, uint32_t identification);

// The datagram cut into fragments of `data_per_fragment` data bytes each (a multiple of 8; the
// last one shorter), in order.
FragmentSet ipv4_fragments(const Bytes& datagram, size_t data_per_fragment);
FragmentSet ipv6_fragments(const Bytes& datagram, size_t data_per_fragment, uint32_t identification);

// The datagram's data (behind its IPv4 header, or behind its IPv6 unfragmentable part).
size_t ipv4_data_offset(const Bytes& datagram);
size_t ipv6_data_offset(const Bytes& datagram);

// Orders of a set.
FragmentSet reversed(FragmentSet set);
FragmentSet shuffled(FragmentSet set, uint32_t seed);
// The fragment at `index` once more, right behind itself.
FragmentSet duplicated(FragmentSet set, size_t index);

// Changes byte `at` of a fragment's data (IPv4: behind its header; IPv6: behind its fragment
// header), keeping its headers valid.
Bytes with_data_byte_changed(Bytes fragment, size_t at);

}  // namespace fragment_sets
