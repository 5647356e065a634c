// Link-layer frames and their MDL splits.

#include "testing/frames/frames.h"

#include <algorithm>
#include <random>
#include <stdexcept>

#include "captures/checksums.h"

namespace frames {
namespace {

// The fixed IPv4 header is 20 bytes, and its 4-bit header-word count caps it at 60, leaving 40 for
// options.
constexpr size_t kIpv4FixedHeaderBytes = 20;
constexpr size_t kIpv4MaxOptionBytes = 40;
// A fragment header is 8 bytes: next header, a reserved byte, then these 6.
constexpr size_t kFragmentDataBytes = 6;

void append16(Bytes& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

void append32(Bytes& out, uint32_t value) {
  append16(out, static_cast<uint16_t>(value >> 16));
  append16(out, static_cast<uint16_t>(value));
}

// An extension header's bytes: the next header, then its length byte and data as its type lays
// them out.
Bytes extension_bytes(const ExtensionHeader& header, uint8_t next_header) {
  Bytes out{next_header};
  if (header.type == kFragment) {
    // The fragment length is fixed and has no length byte to encode, so any other data size is
    // refused rather than padded.
    if (header.data.size() != kFragmentDataBytes) throw std::invalid_argument("a fragment header carries 6 bytes");
    out.push_back(0);  // reserved
    out.insert(out.end(), header.data.begin(), header.data.end());
    return out;
  }
  // The next-header and length bytes plus the data, rounded up to 8. For example, 10 data bytes
  // give (2 + 10 + 7) / 8 * 8 = 16, and a length byte of 1.
  const size_t length = (2 + header.data.size() + 7) / 8 * 8;
  // The length byte counts 8-byte units beyond the first, so the largest header is 256 × 8 = 2048
  // bytes, i.e. 2046 data bytes. With 2047 bytes the header would be 2056 bytes, a length byte of
  // 256, and is refused.
  if (length / 8 - 1 > 0xFF) throw std::invalid_argument("an extension header longer than its length byte");
  out.push_back(static_cast<uint8_t>(length / 8 - 1));
  out.insert(out.end(), header.data.begin(), header.data.end());
  // The zeros fill the header out to its multiple of 8 bytes.
  out.resize(length, 0);
  return out;
}

}  // namespace

Bytes ethernet(const Mac& destination, const Mac& source, uint16_t ether_type, std::span<const uint8_t> payload) {
  Bytes out(destination.begin(), destination.end());
  out.insert(out.end(), source.begin(), source.end());
  append16(out, ether_type);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes Arp::bytes() const {
  Bytes out;
  append16(out, 1);               // hardware: Ethernet
  append16(out, kEtherTypeIpv4);  // protocol: IPv4
  out.push_back(6);               // hardware address size
  out.push_back(4);               // protocol address size
  append16(out, operation);
  out.insert(out.end(), sender_mac.begin(), sender_mac.end());
  append32(out, sender_ip);
  out.insert(out.end(), target_mac.begin(), target_mac.end());
  append32(out, target_ip);
  return out;
}

Bytes Ipv4::bytes() const {
  if (options.size() > kIpv4MaxOptionBytes) throw std::invalid_argument("IPv4 options beyond 40 bytes");
  packet_lists::Ipv4Packet shaped = packet;
  // One word per started 4 bytes of options. For example, 7 option bytes give 5 + (7 + 3) / 4 = 7
  // words, a 28-byte header whose last byte is padding.
  shaped.header_words = static_cast<uint8_t>(5 + (options.size() + 3) / 4);
  Bytes out = shaped.bytes();
  // The options go right after the fixed 20 bytes, inside the header length shaped.bytes() laid
  // out from header_words.
  std::copy(options.begin(), options.end(), out.begin() + kIpv4FixedHeaderBytes);
  // Bytes 6 and 7 are overwritten after shaping, replacing whatever the packet built there.
  out[6] = static_cast<uint8_t>(flags_and_offset >> 8);
  out[7] = static_cast<uint8_t>(flags_and_offset);
  // The checksum comes last so it covers the options and the flags word just written, and it spans
  // the whole header of header_words × 4 bytes.
  captures::fill_ipv4_header_checksum(std::span(out).first(size_t{shaped.header_words} * 4));
  return out;
}

Bytes fragment_data(uint16_t offset_units, bool more_fragments, uint32_t identification) {
  if (offset_units > 0x1FFF) throw std::invalid_argument("a fragment offset beyond 13 bits");
  Bytes out;
  // The offset fills the top 13 bits and the M flag the lowest bit. For example, offset 185 with
  // more fragments gives (185 << 3) | 1 = 0x05C9.
  append16(out, static_cast<uint16_t>((offset_units << 3) | (more_fragments ? 1 : 0)));
  append32(out, identification);
  return out;
}

Bytes Ipv6::bytes() const {
  Bytes chain;
  for (size_t i = 0; i < extensions.size(); ++i) {
    // Each header names the type of the one after it; the last names `protocol`.
    const uint8_t next = i + 1 < extensions.size() ? extensions[i + 1].type : protocol;
    const Bytes header = extension_bytes(extensions[i], next);
    chain.insert(chain.end(), header.begin(), header.end());
  }
  // The IPv6 payload length excludes the 40-byte fixed header but includes the extension chain.
  const size_t payload_length = chain.size() + payload.size();
  if (payload_length > 0xFFFF) throw std::invalid_argument("an IPv6 payload beyond 65535 bytes");
  Bytes out{0x60, 0, 0, 0};  // version 6, traffic class and flow label 0
  append16(out, static_cast<uint16_t>(payload_length));
  // The fixed header's next header is the first extension's type, or `protocol` when there is
  // none.
  out.push_back(extensions.empty() ? protocol : extensions.front().type);
  out.push_back(hop_limit);
  out.insert(out.end(), source.begin(), source.end());
  out.insert(out.end(), destination.begin(), destination.end());
  out.insert(out.end(), chain.begin(), chain.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Builds the whole packet to measure it, so it throws exactly when bytes() does.
size_t Ipv6::headers_length() const { return bytes().size() - payload.size(); }

std::vector<ULONG> runs_of(std::span<const size_t> lengths) {
  std::vector<ULONG> splits;
  size_t at = 0;
  // All lengths but the last: a split marks where a run begins, so N runs need N - 1 splits. {14,
  // 0, 20, 8} gives 14, 14, 34; one or no length gives none.
  for (size_t i = 0; i + 1 < lengths.size(); ++i) {
    at += lengths[i];
    splits.push_back(static_cast<ULONG>(at));
  }
  return splits;
}

std::vector<ULONG> even_runs(size_t length, size_t count) {
  if (count == 0 || count > length) throw std::invalid_argument("runs must number from 1 to the frame's length");
  // The remainder goes one byte each to the first runs. For example, 62 bytes in 6 runs gives 11,
  // 11, 10, 10, 10, 10, and splits at 11, 22, 32, 42, 52.
  std::vector<size_t> lengths(count, length / count);
  for (size_t i = 0; i < length % count; ++i) ++lengths[i];
  return runs_of(lengths);
}

std::vector<ULONG> random_runs(size_t length, size_t count, uint32_t seed) {
  // This check also keeps length at least 1, so length - 1 below cannot wrap.
  if (count == 0 || count > length) throw std::invalid_argument("runs must number from 1 to the frame's length");
  // Distinct cut points in [1, length), chosen from a fixed generator.
  std::mt19937 random(seed);
  std::vector<size_t> cuts(length - 1);
  for (size_t i = 0; i < cuts.size(); ++i) cuts[i] = i + 1;
  std::shuffle(cuts.begin(), cuts.end(), random);
  // Distinct cuts make every run non-empty. Because count ≤ length, this only shrinks; with count
  // == length every cut from 1 to length - 1 is kept.
  cuts.resize(count - 1);
  // Sorted so the splits ascend, the order a layout of MDLs needs.
  std::sort(cuts.begin(), cuts.end());
  return {cuts.begin(), cuts.end()};
}

}  // namespace frames
