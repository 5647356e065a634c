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
  return v4 ? headers + data_length <= kLargestIpv4Datagram
            : headers - kIpv6HeaderBytes + data_length <= kLargestIpv6Payload;
}

}  // namespace

bool needs_reassembly(const captures::IpPart& ip) {
  return ip.fragment_part && (ip.fragment_part->offset != 0 || ip.fragment_part->more);
}

std::optional<DatagramKey> fragment_key(const captures::ParsedFrame& frame) {
  if (!frame.ip || !needs_reassembly(*frame.ip)) return std::nullopt;
  const captures::FragmentPart& part = *frame.ip->fragment_part;
  // Over IPv6 the fragment header names what follows it; the parser's protocol is the last header
  // it read, which only a first fragment carries past it.
  const std::uint8_t protocol = is_v4(frame) ? frame.ip->protocol : frame.network[part.header_at];
  return DatagramKey{frame.ip->source, frame.ip->destination, protocol, part.identification};
}

Reassembly IpReassembler::add(std::span<const std::uint8_t> packet, std::uint64_t now_ns) {
  Reassembly result;
  const std::optional<captures::ParsedFrame> frame = captures::parse_frame(captures::LinkType::kRawIp, packet);
  const std::optional<DatagramKey> key = frame ? fragment_key(*frame) : std::nullopt;
  if (!key) return result;
  result.key = *key;
  const captures::FragmentPart& part = *frame->ip->fragment_part;
  const bool v4 = is_v4(*frame);
  const std::span<const std::uint8_t> data = frame->network.subspan(part.data_at);
  const std::uint64_t end = std::uint64_t{part.offset} + data.size();
  const std::size_t headers = v4 ? part.data_at : part.header_at;
  if ((part.more && (data.empty() || data.size() % 8 != 0)) || !fits_length(v4, headers, end)) return result;

  auto [found, created] = partials_.try_emplace(*key);
  Partial& partial = found->second;
  if (created) partial.first_ns = now_ns;
  if (partial.discarded) return result;
  const auto discard = [&] {
    partial = Partial{partial.first_ns, true};
    result.fate = FragmentFate::kOverlapping;
    return result;
  };
  const std::uint32_t data_end = static_cast<std::uint32_t>(end);
  if (!part.more) {
    const bool beyond = !partial.data.empty() &&
                        std::prev(partial.data.end())->first + std::prev(partial.data.end())->second.size() > data_end;
    if ((partial.end && *partial.end != data_end) || beyond) return discard();
    partial.end = data_end;
  } else if (partial.end && data_end > *partial.end) {
    return discard();
  }
  if (!data.empty()) {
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
  if (!partial.end || partial.held != *partial.end || !partial.data.contains(0)) {
    result.fate = FragmentFate::kHeld;
    return result;
  }
  const std::size_t first_headers = v4 ? partial.first_headers.size() : partial.first.header_at;
  if (!fits_length(v4, first_headers, *partial.end)) {
    partial = Partial{partial.first_ns, true};
    return result;
  }
  result.datagram = whole(partial, v4);
  result.fate = FragmentFate::kWhole;
  partials_.erase(found);
  return result;
}

std::vector<DatagramKey> IpReassembler::expire(std::uint64_t now_ns) {
  std::vector<DatagramKey> ended;
  std::erase_if(partials_, [&](const auto& entry) {
    if (now_ns - entry.second.first_ns < time_limit_ns_) return false;
    ended.push_back(entry.first);
    return true;
  });
  return ended;
}

std::optional<bool> IpReassembler::fits(const Partial& partial, std::uint32_t offset,
                                        std::span<const std::uint8_t> data) {
  const std::uint64_t end = std::uint64_t{offset} + data.size();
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
    datagram[6] &= static_cast<std::uint8_t>(kDontFragment >> 8);
    datagram[7] = 0;
    captures::fill_ipv4_header_checksum(datagram);
  } else {
    // The fragment header goes; the header before it names what the fragment header named.
    const std::uint8_t next = datagram[partial.first.header_at];
    datagram.resize(partial.first.header_at);
    datagram[partial.first.next_header_at] = next;
    put16(datagram, 4, static_cast<std::uint32_t>(datagram.size() - kIpv6HeaderBytes) + *partial.end);
  }
  for (const auto& [offset, data] : partial.data) datagram.insert(datagram.end(), data.begin(), data.end());
  return datagram;
}

}  // namespace nphost::replay
