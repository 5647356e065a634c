/*
 * Reassembles IP fragments into whole datagrams, keyed by addresses, identification and, for IPv4
 * only, protocol. add() parses each packet, checks its length and 8-byte alignment, and holds its
 * data by offset in a partial datagram. Once the last fragment has fixed the end and every byte
 * from 0 is held, it rebuilds the datagram from the first fragment's headers. Partials are queued
 * in by_age_ in the order their first fragment came, and expire() ends those past the time limit,
 * discarded ones included.
 */
#include "replay/ip_reassembler.h"

#include <algorithm>
#include <iterator>

#include "captures/checksums.h"

namespace nphost::replay {
namespace {

constexpr std::uint32_t kLargestIpv4Datagram = 65535;  // its total length field
constexpr std::uint32_t kLargestIpv6Payload = 65535;   // its payload length field
constexpr std::size_t kIpv6HeaderBytes = 40;
constexpr std::uint16_t kDontFragment = 0x4000;

void put16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  bytes[at] = static_cast<std::uint8_t>(value >> 8);
  bytes[at + 1] = static_cast<std::uint8_t>(value);
}

bool is_v4(const captures::ParsedFrame& frame) { return frame.ip->source.version == captures::IpVersion::k4; }

// Whether a datagram of these headers and data length fits its length field.
bool fits_length(bool v4, std::size_t headers, std::uint64_t data_length) {
  // IPv6's payload length leaves out the fixed 40-byte header but counts extension headers; for
  // IPv4, 20 header bytes plus 65515 data bytes fit exactly.
  return v4 ? headers + data_length <= kLargestIpv4Datagram
            : headers - kIpv6HeaderBytes + data_length <= kLargestIpv6Payload;
}

}  // namespace

bool needs_reassembly(const captures::IpPart& ip) {
  return ip.fragment_part && (ip.fragment_part->offset != 0 || ip.fragment_part->more);
}

std::optional<DatagramKey> fragment_key(const captures::ParsedFrame& frame) {
  if (!frame.ip || !needs_reassembly(*frame.ip)) return std::nullopt;
  // IPv6 keys with protocol 0, so later fragments naming another next header still join the
  // first's datagram.
  return DatagramKey{frame.ip->source, frame.ip->destination, is_v4(frame) ? frame.ip->protocol : std::uint8_t{0},
                     frame.ip->fragment_part->identification};
}

std::uint8_t named_protocol(const captures::ParsedFrame& fragment) {
  // The parser's protocol is the last header it read, which over IPv6 only a first fragment
  // carries past its fragment header.
  return is_v4(fragment) ? fragment.ip->protocol : fragment.network[fragment.ip->fragment_part->header_at];
}

Reassembly IpReassembler::add(std::span<const std::uint8_t> packet, std::uint64_t now_ns) {
  // Time never goes back here, so first_ns values follow by_age_ order and expire() can stop at
  // the first datagram not yet due.
  latest_ns_ = std::max(latest_ns_, now_ns);
  Reassembly result;
  const std::optional<captures::ParsedFrame> frame = captures::parse_frame(captures::LinkType::kRawIp, packet);
  const std::optional<DatagramKey> key = frame ? fragment_key(*frame) : std::nullopt;
  if (!key) return result;
  result.key = *key;
  const captures::FragmentPart& part = *frame->ip->fragment_part;
  const bool v4 = is_v4(*frame);
  const std::span<const std::uint8_t> data = frame->network.subspan(part.data_at);
  const std::uint64_t end = std::uint64_t{part.offset} + data.size();
  // For IPv6 the headers counted stop at the fragment header, which reassembly removes.
  const std::size_t headers = v4 ? part.data_at : part.header_at;
  // Offsets come in 8-byte units, so a non-last fragment must carry a nonzero multiple of 8 bytes;
  // 12 bytes with more set is dropped.
  if ((part.more && (data.empty() || data.size() % 8 != 0)) || !fits_length(v4, headers, end)) return result;

  auto [found, created] = partials_.try_emplace(*key);
  Partial& partial = found->second;
  if (created) {
    partial.first_ns = latest_ns_;
    partial.in_age_order = by_age_.insert(by_age_.end(), *key);
  }
  // A discarded datagram drops its later fragments until expire() ends it.
  if (partial.discarded) return result;
  // Its fragments go; the datagram stays, discarded, until its time is up.
  const auto forget_data = [&] { partial = Partial{partial.first_ns, partial.in_age_order, true}; };
  const auto discard = [&] {
    forget_data();
    result.fate = FragmentFate::kOverlapping;
    return result;
  };
  const std::uint32_t data_end = static_cast<std::uint32_t>(end);
  // The last fragment fixes the end; it must match any earlier end and lie past all held data, so
  // an end of 1480 against data held to 2960 discards.
  if (!part.more) {
    const bool beyond = !partial.data.empty() &&
                        std::prev(partial.data.end())->first + std::prev(partial.data.end())->second.size() > data_end;
    if ((partial.end && *partial.end != data_end) || beyond) return discard();
    partial.end = data_end;
  } else if (partial.end && data_end > *partial.end) {
    return discard();
  }
  if (!data.empty()) {
    // true: an exact copy; nullopt: any other overlap; false: free room.
    const std::optional<bool> copy = fits(partial, part.offset, data);
    if (!copy) return discard();
    if (*copy) {
      result.fate = FragmentFate::kRepeated;
      return result;
    }
    partial.data.emplace(part.offset, std::vector<std::uint8_t>(data.begin(), data.end()));
    partial.held += static_cast<std::uint32_t>(data.size());
    if (part.offset == 0) {
      partial.first_headers.assign(frame->network.begin(),
                                   frame->network.begin() + static_cast<std::ptrdiff_t>(part.data_at));
      partial.first = part;
    }
  }
  // Held pieces never overlap and lie below the end, so held == end with offset 0 present means no
  // gap.
  if (!partial.end || partial.held != *partial.end || !partial.data.contains(0)) {
    result.fate = FragmentFate::kHeld;
    return result;
  }
  const std::size_t first_headers = v4 ? partial.first_headers.size() : partial.first.header_at;
  // Each fragment was checked with its own headers; the datagram takes the first fragment's, so it
  // is checked again.
  if (!fits_length(v4, first_headers, *partial.end)) {
    forget_data();
    return result;
  }
  result.datagram = whole(partial, v4);
  result.fate = FragmentFate::kWhole;
  erase(found);
  return result;
}

std::vector<DatagramKey> IpReassembler::expire(std::uint64_t now_ns) {
  std::vector<DatagramKey> ended;
  while (!by_age_.empty()) {
    const auto oldest = partials_.find(by_age_.front());
    if (now_ns < oldest->second.first_ns + time_limit_ns_) break;
    ended.push_back(oldest->first);
    erase(oldest);
  }
  return ended;
}

void IpReassembler::erase(Partials::iterator partial) {
  by_age_.erase(partial->second.in_age_order);
  partials_.erase(partial);
}

std::optional<bool> IpReassembler::fits(const Partial& partial, std::uint32_t offset,
                                        std::span<const std::uint8_t> data) {
  const std::uint64_t end = std::uint64_t{offset} + data.size();
  // Only the piece at or after offset and the one before it can overlap, since held pieces never
  // overlap each other.
  const auto next = partial.data.lower_bound(offset);
  if (next != partial.data.end() && next->first == offset &&
      std::equal(data.begin(), data.end(), next->second.begin(), next->second.end())) {
    return true;
  }
  if (next != partial.data.end() && next->first < end) return std::nullopt;
  if (next != partial.data.begin()) {
    const auto before = std::prev(next);
    if (before->first + before->second.size() > offset) return std::nullopt;
  }
  return false;
}

std::vector<std::uint8_t> IpReassembler::whole(const Partial& partial, bool v4) {
  std::vector<std::uint8_t> datagram = partial.first_headers;
  if (v4) {
    put16(datagram, 2, static_cast<std::uint32_t>(datagram.size()) + *partial.end);
    // Clears more-fragments and the offset, keeping only Don't Fragment, then recomputes the
    // checksum.
    datagram[6] &= static_cast<std::uint8_t>(kDontFragment >> 8);
    datagram[7] = 0;
    captures::fill_ipv4_header_checksum(datagram);
  } else {
    // The fragment header goes; the header before it names what the fragment header named.
    const std::uint8_t next = datagram[partial.first.header_at];
    datagram.resize(partial.first.header_at);
    // next_header_at is the byte of the header before it that named the fragment header.
    datagram[partial.first.next_header_at] = next;
    put16(datagram, 4, static_cast<std::uint32_t>(datagram.size() - kIpv6HeaderBytes) + *partial.end);
  }
  // The map's order lays the pieces out by offset.
  for (const auto& [offset, data] : partial.data) datagram.insert(datagram.end(), data.begin(), data.end());
  return datagram;
}

}  // namespace nphost::replay
