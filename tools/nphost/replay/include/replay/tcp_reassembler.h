// One direction of a captured TCP conversation put back in order: the bytes its receiver gets,
// each once, then its FIN, or its RST at once. Pure logic; the replay feeds it the captured
// segments of that direction in capture order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace nphost::replay {

// A captured segment of the direction: what the reassembly reads of it.
struct TcpSegment {
  std::uint32_t seq = 0;
  std::uint8_t flags = 0;  // kTcp* bits; only SYN, FIN and RST matter here
  std::span<const std::uint8_t> payload;
};

// What one segment makes ready for the receiver, in this order: bytes, then the FIN. A reset
// comes alone.
struct Delivery {
  std::vector<std::uint8_t> bytes;  // newly in order
  bool fin = false;                 // every byte before the FIN is delivered; reported once
  bool reset = false;               // the RST; nothing comes after it
};

struct ReassemblyCounts {
  std::uint64_t repeated_segments = 0;       // brought nothing new: bytes all had, a SYN or FIN again
  std::uint64_t repeated_bytes = 0;          // delivered or held already; the first copy is kept
  std::uint64_t beyond_window_bytes = 0;     // the window or more ahead of the delivered point: dropped
  std::uint64_t beyond_fin_bytes = 0;        // at or past the FIN's sequence number: dropped
  std::uint64_t dropped_at_reset_bytes = 0;  // held behind a gap when the RST came
  std::uint64_t after_reset_segments = 0;    // came after the RST: ignored

  bool operator==(const ReassemblyCounts&) const = default;
};

class TcpReassembler {
 public:
  // How far ahead of the delivered point bytes are held back: the memory one direction may keep.
  static constexpr std::uint32_t kDefaultWindow = 1u << 20;

  explicit TcpReassembler(std::uint32_t window = kDefaultWindow);

  // Takes the next captured segment. The stream starts at the first one: after its SYN's sequence
  // number, or (a conversation seen mid-way) at its first byte. Sequence numbers wrap; a segment
  // is placed by its distance from the delivered point (up to 2^31 either way). A RST's payload is
  // not stream data and is ignored.
  Delivery add(const TcpSegment& segment);

  std::uint64_t delivered() const { return delivered_; }
  bool fin_delivered() const { return fin_reported_; }
  bool reset() const { return reset_; }
  const ReassemblyCounts& counts() const { return counts_; }

 private:
  // Holds [begin, end) of `payload` (stream offsets), except what is held already. Answers how
  // many bytes were new.
  std::uint64_t hold(std::uint64_t begin, std::span<const std::uint8_t> payload);
  // Moves the held bytes that are now in order to `out`.
  void drain(std::vector<std::uint8_t>& out);
  // Drops what is held at or past `offset` (a FIN's), counted.
  void drop_held_from(std::uint64_t offset);

  std::uint32_t window_;
  bool started_ = false;
  std::uint32_t next_seq_ = 0;                               // the sequence number of the byte at `delivered_`
  std::uint64_t delivered_ = 0;                              // stream offset of the next byte to deliver
  std::map<std::uint64_t, std::vector<std::uint8_t>> held_;  // by stream offset; no two overlap
  std::optional<std::uint64_t> fin_at_;                      // stream offset of the FIN, the first one seen
  bool fin_reported_ = false;
  bool reset_ = false;
  ReassemblyCounts counts_;
};

}  // namespace nphost::replay
