/*
 * Rebuilds one direction of a TCP stream from segments and delivers its bytes in order. Offsets
 * count from the first segment's data: `next_seq_` is the sequence number at offset `delivered_`,
 * and a segment's offset comes from its signed 32-bit distance to it, so wraparound is absorbed.
 * Bytes out of order wait in `held_`, keyed by offset and never overlapping, until drain finds
 * them contiguous. A FIN fixes the end and trims held bytes past it; a RST drops all held bytes
 * and ends reassembly. `counts_` tallies repeated, beyond-FIN, beyond-window and after-reset data.
 */
#include "replay/tcp_reassembler.h"

#include <algorithm>
#include <iterator>

#include "replay/tcp_flags.h"

namespace nphost::replay {

TcpReassembler::TcpReassembler(std::uint32_t window) : window_(window) {}

Delivery TcpReassembler::add(const TcpSegment& segment) {
  Delivery out;
  if (reset_) {
    ++counts_.after_reset_segments;
    return out;
  }
  const bool syn = (segment.flags & kTcpSyn) != 0;
  const std::uint32_t data_seq = segment.seq + (syn ? 1 : 0);  // a SYN takes one sequence number
  // The first segment fixes the origin, whether or not it carries SYN.
  const bool first = !started_;
  if (first) {
    started_ = true;
    next_seq_ = data_seq;
  }
  if ((segment.flags & kTcpRst) != 0) {
    for (const auto& [at, bytes] : held_) counts_.dropped_at_reset_bytes += bytes.size();
    held_.clear();
    reset_ = true;
    out.reset = true;
    return out;
  }

  // Signed distances: the stream offset of a segment just before the delivered point, or before
  // the first one seen, is below zero.
  const std::int64_t size = static_cast<std::int64_t>(segment.payload.size());
  // For example, with delivered_ 100 and next_seq_ 5000, data at 5010 starts at 110 and data at
  // 4990 at 90. With next_seq_ 0xFFFFFFF0, data at 0x10 starts 32 past the delivered point.
  const std::int64_t begin = static_cast<std::int64_t>(delivered_) + static_cast<std::int32_t>(data_seq - next_seq_);
  const std::int64_t end = begin + size;
  const std::int64_t delivered = static_cast<std::int64_t>(delivered_);
  bool learned = false;
  // The FIN ends at this segment's payload end unless that lies before what was delivered; held
  // bytes past it are dropped.
  if ((segment.flags & kTcpFin) != 0 && !fin_at_ && end >= delivered) {
    fin_at_ = static_cast<std::uint64_t>(end);
    drop_held_from(*fin_at_);
    learned = true;
  }

  // The payload's parts, in stream order: had already | to hold | past the FIN or the window.
  const std::int64_t fin_limit = fin_at_ ? static_cast<std::int64_t>(*fin_at_) : end;
  const std::int64_t window_limit = delivered + window_;
  // With delivered 100, window 50 and a segment spanning 90..190: lo 100, past_fin 190, hi 150.
  // That gives 10 repeated bytes, 40 beyond the window, and 100..150 kept.
  const std::int64_t lo = std::clamp(delivered, begin, end);
  const std::int64_t past_fin = std::clamp(fin_limit, lo, end);
  // Keeps hi at or above lo, so no part's size goes negative.
  const std::int64_t hi = std::min(past_fin, window_limit > lo ? window_limit : lo);
  std::uint64_t repeated = static_cast<std::uint64_t>(lo - begin);
  counts_.beyond_fin_bytes += static_cast<std::uint64_t>(end - past_fin);
  counts_.beyond_window_bytes += static_cast<std::uint64_t>(past_fin - hi);

  const auto kept = segment.payload.subspan(static_cast<size_t>(lo - begin), static_cast<size_t>(hi - lo));
  if (!kept.empty()) {
    std::uint64_t added = kept.size();
    // The fast path applies when nothing is held and the data starts exactly at the delivered
    // point.
    if (held_.empty() && lo == delivered) {
      out.bytes.assign(kept.begin(), kept.end());
      delivered_ += kept.size();
      next_seq_ += static_cast<std::uint32_t>(kept.size());
    } else {
      added = hold(static_cast<std::uint64_t>(lo), kept);
      drain(out.bytes);
    }
    // Bytes already held count as repeated.
    repeated += kept.size() - added;
    learned = learned || added != 0;
  }
  counts_.repeated_bytes += repeated;
  // Only a later segment that taught nothing is counted: an empty one carrying SYN or FIN, or one
  // whose payload was all repeated.
  if (!first && !learned &&
      (segment.payload.empty() ? (segment.flags & (kTcpSyn | kTcpFin)) != 0 : repeated == segment.payload.size())) {
    ++counts_.repeated_segments;
  }

  // Reported once, when every byte up to the FIN is delivered.
  if (fin_at_ && !fin_reported_ && delivered_ == *fin_at_) {
    fin_reported_ = true;
    out.fin = true;
  }
  return out;
}

// Returns how many bytes were new. With [10,20) and [30,40) held, holding 15..35 starts at 20,
// inserts 20..30 (10 bytes), and then stops at 40.
std::uint64_t TcpReassembler::hold(std::uint64_t begin, std::span<const std::uint8_t> payload) {
  const std::uint64_t end = begin + payload.size();
  std::uint64_t at = begin;
  std::uint64_t added = 0;
  auto next = held_.upper_bound(begin);
  if (next != held_.begin()) {
    const auto& [before_at, before] = *std::prev(next);
    at = std::max(at, before_at + before.size());
  }
  // Fills each gap between the ranges held already: the first copy of a byte wins.
  while (at < end) {
    const std::uint64_t gap_end = next == held_.end() ? end : std::min(end, next->first);
    if (at < gap_end) {
      const auto piece = payload.subspan(static_cast<size_t>(at - begin), static_cast<size_t>(gap_end - at));
      held_.emplace_hint(next, at, std::vector<std::uint8_t>(piece.begin(), piece.end()));
      added += piece.size();
    }
    if (next == held_.end()) break;
    at = std::max(at, next->first + next->second.size());
    ++next;
  }
  return added;
}

// The first range is moved rather than copied; each one advances delivered_ and next_seq_
// together.
void TcpReassembler::drain(std::vector<std::uint8_t>& out) {
  while (!held_.empty() && held_.begin()->first == delivered_) {
    auto node = held_.extract(held_.begin());
    std::vector<std::uint8_t>& bytes = node.mapped();
    delivered_ += bytes.size();
    next_seq_ += static_cast<std::uint32_t>(bytes.size());
    if (out.empty()) {
      out = std::move(bytes);
    } else {
      out.insert(out.end(), bytes.begin(), bytes.end());
    }
  }
}

// Trims the range straddling `offset`, erases every range after it, and counts all dropped bytes
// as beyond the FIN.
void TcpReassembler::drop_held_from(std::uint64_t offset) {
  auto from = held_.lower_bound(offset);
  if (from != held_.begin()) {
    auto& [at, bytes] = *std::prev(from);
    if (at + bytes.size() > offset) {
      counts_.beyond_fin_bytes += at + bytes.size() - offset;
      bytes.resize(static_cast<size_t>(offset - at));
    }
  }
  for (auto it = from; it != held_.end(); ++it) counts_.beyond_fin_bytes += it->second.size();
  held_.erase(from, held_.end());
}

}  // namespace nphost::replay
