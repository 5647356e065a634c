/*
 * Builds the TCP segments of a replayed connection for each side. Captured handshake segments pass
 * through unchanged, while their ISN, window and SYN options (MSS, window shift) are recorded in
 * that side's state. Data, FIN and RST calls then produce new segments through next_segment, which
 * numbers them from both sides' ISN, bytes sent and FIN. Data is cut to the peer's MSS, and calls
 * made out of order throw std::logic_error before any state changes.
 */
#include "replay/tcp_rebuilder.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "replay/tcp_flags.h"

namespace nphost::replay {
namespace {

constexpr std::uint8_t kOptionEnd = 0;
constexpr std::uint8_t kOptionNop = 1;
constexpr std::uint8_t kOptionMss = 2;
constexpr std::uint8_t kOptionWindowScale = 3;
constexpr std::uint8_t kLargestWindowShift = 14;  // a larger one is taken as 14

struct SynOptions {
  std::optional<std::uint16_t> mss;
  std::optional<std::uint8_t> window_shift;
};

// Reads the options up to their end; an option whose length is wrong ends the walk, the ones
// before it taken.
SynOptions syn_options(std::span<const std::uint8_t> options) {
  SynOptions found;
  size_t at = 0;
  while (at < options.size() && options[at] != kOptionEnd) {
    if (options[at] == kOptionNop) {
      ++at;
      continue;
    }
    // Every kind other than NOP needs a length byte, so a kind in the last byte ends the walk.
    if (at + 1 >= options.size()) break;
    const std::uint8_t kind = options[at];
    const size_t length = options[at + 1];
    // The length counts the kind and length bytes themselves, so a value below 2 could not move
    // the walk forward. For example, {2,3,0x05,0xB4} is skipped as an unknown 3-byte option, then
    // 0xB4 has no length byte, so no MSS is found.
    if (length < 2 || at + length > options.size()) break;
    if (kind == kOptionMss && length == 4) {
      const std::uint16_t mss = static_cast<std::uint16_t>(options[at + 2] << 8 | options[at + 3]);
      // An MSS of 0 stays absent, so the version default applies.
      if (mss != 0) found.mss = mss;
    } else if (kind == kOptionWindowScale && length == 3) {
      found.window_shift = std::min(options[at + 2], kLargestWindowShift);
    }
    at += length;
  }
  return found;
}

const char* side_name(TcpSide side) { return side == TcpSide::kClient ? "client" : "server"; }

}  // namespace

TcpRebuilder::TcpRebuilder(IpVersion version) : version_(version) {}

RebuiltSegment TcpRebuilder::handshake(TcpSide sender, TcpHeaderFields captured) {
  SideState& state = side(sender);
  const bool syn = (captured.flags & kTcpSyn) != 0;
  if (syn) {
    const SynOptions options = syn_options(captured.options);
    state.isn = captured.seq;
    state.mss = options.mss;
    state.window_shift = options.window_shift;
  }
  state.window = captured.window;
  // The handshake ACK clears this flag, so later segments from that side reuse its captured
  // window, which is already scaled, as it is. Only a window taken from a SYN gets shifted.
  state.window_from_syn = syn;
  return RebuiltSegment{sender, std::move(captured), {}};
}

std::vector<RebuiltSegment> TcpRebuilder::data(TcpSide sender, std::span<const std::uint8_t> bytes) {
  check_can_send(sender, "data");
  const std::optional<std::uint16_t> announced = other(sender).mss;
  // A side sends at most the MSS its peer announced.
  const size_t mss = announced ? *announced : version_ == IpVersion::kV4 ? kDefaultMssV4 : kDefaultMssV6;
  std::vector<RebuiltSegment> segments;
  for (size_t at = 0; at < bytes.size(); at += mss) {
    const auto piece = bytes.subspan(at, std::min(mss, bytes.size() - at));
    RebuiltSegment segment = next_segment(sender, 0);
    segment.payload.assign(piece.begin(), piece.end());
    // sent grows only after numbering, so each piece starts where the last one ended. For example,
    // 250 bytes at MSS 100 give seq isn+1, +101, +201.
    side(sender).sent += piece.size();
    segments.push_back(std::move(segment));
  }
  return segments;
}

RebuiltSegment TcpRebuilder::fin(TcpSide sender) {
  check_can_send(sender, "a FIN");
  RebuiltSegment segment = next_segment(sender, kTcpFin);
  side(sender).fin = true;
  return segment;
}

RebuiltSegment TcpRebuilder::reset(TcpSide sender) {
  // Unlike data and FIN, a RST is allowed before the sender's SYN and after its FIN.
  if (side(sender).reset) throw std::logic_error(std::string("a RST after the ") + side_name(sender) + "'s RST");
  RebuiltSegment segment = next_segment(sender, kTcpRst);
  side(sender).reset = true;
  return segment;
}

RebuiltSegment TcpRebuilder::next_segment(TcpSide sender, std::uint8_t flags) {
  const SideState& from = side(sender);
  const SideState& to = other(sender);
  RebuiltSegment segment;
  segment.sender = sender;
  // The value is the ISN, plus 1 for the SYN, plus bytes sent, plus 1 once a FIN is sent, all mod
  // 2^32. Without an ISN the field stays at its default.
  if (from.isn) segment.header.seq = *from.isn + 1 + static_cast<std::uint32_t>(from.sent) + (from.fin ? 1 : 0);
  if (to.isn) {
    segment.header.ack = *to.isn + 1 + static_cast<std::uint32_t>(to.sent) + (to.fin ? 1 : 0);
    flags |= kTcpAck;
  }
  segment.header.flags = flags;
  // A SYN's window is never scaled; the later ones are when both SYNs offered scaling.
  const bool scaled = from.window_from_syn && from.window_shift && to.window_shift;
  // For example, 65160 >> 7 = 509; the max keeps a small window from shifting down to 0.
  segment.header.window =
      scaled ? std::max<std::uint16_t>(1, static_cast<std::uint16_t>(from.window >> *from.window_shift)) : from.window;
  return segment;
}

void TcpRebuilder::check_can_send(TcpSide sender, const char* what) {
  const SideState& state = side(sender);
  const char* fault = !state.isn    ? "before its SYN"
                      : state.fin   ? "after its FIN"
                      : state.reset ? "after its RST"
                                    : nullptr;
  if (fault != nullptr) throw std::logic_error(std::string(what) + " from the " + side_name(sender) + " " + fault);
}

}  // namespace nphost::replay
