/*
 * Reads the chunking setting into a mode and a seed, and cuts a run of bytes into spans that lie
 * end to end over it: one span for the whole run, one per byte, or spans of random sizes. Random
 * sizes come from the Chunker's own generator, seeded from the setting and advanced by each cut,
 * so the cuts depend on the seed and on every earlier cut of that Chunker. The spans view the
 * caller's bytes and do not copy them.
 */
#include "replay/chunker.h"

#include <algorithm>
#include <bit>
#include <charconv>

namespace nphost::replay {

// Returns the Chunking, or nothing with a quoted reason in `fault` when one is given. The names
// must match exactly, in case and with no spaces around them.
std::optional<Chunking> parse_chunking(std::string_view text, std::string* fault) {
  if (text == "captured") return Chunking{ChunkingMode::kCaptured, 0};
  if (text == "bytes") return Chunking{ChunkingMode::kBytes, 0};
  constexpr std::string_view kRandom = "random:";
  if (text.starts_with(kRandom)) {
    const std::string_view digits = text.substr(kRandom.size());
    std::uint32_t seed = 0;
    // from_chars on an unsigned type takes no sign, no leading space and no value above
    // 4294967295; such input comes back as an error code, not an exception.
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), seed);
    // Each check refuses a different input: "random:" with no digits, a bad or too large number,
    // and "random:12x", whose trailing characters stop the parse early.
    if (!digits.empty() && error == std::errc() && end == digits.data() + digits.size()) {
      return Chunking{ChunkingMode::kRandom, seed};
    }
    if (fault != nullptr) {
      *fault = "chunking \"" + std::string(text) + "\": the seed is not a decimal number from 0 to 4294967295";
    }
    return std::nullopt;
  }
  if (fault != nullptr) {
    *fault = "chunking \"" + std::string(text) + "\": not captured, random:<seed> or bytes";
  }
  return std::nullopt;
}

// Only the random mode uses the seed; the other modes have their seed ignored.
Chunker::Chunker(const Chunking& chunking) : mode_(chunking.mode), generator_(chunking.seed) {}

std::vector<std::span<const std::uint8_t>> Chunker::cut(std::span<const std::uint8_t> bytes) {
  std::vector<std::span<const std::uint8_t>> pieces;
  // Empty input gives no pieces in every mode, so the random generator is not advanced.
  if (bytes.empty()) return pieces;
  switch (mode_) {
    case ChunkingMode::kCaptured:
      pieces.push_back(bytes);
      break;
    case ChunkingMode::kBytes:
      pieces.reserve(bytes.size());
      for (size_t at = 0; at < bytes.size(); ++at) pieces.push_back(bytes.subspan(at, 1));
      break;
    case ChunkingMode::kRandom:
      for (size_t at = 0; at < bytes.size();) {
        // The last piece is clipped to what is left: 30 bytes left and a draw of 100 give a piece
        // of 30.
        const size_t size = std::min<size_t>(random_size(), bytes.size() - at);
        pieces.push_back(bytes.subspan(at, size));
        at += size;
      }
      break;
  }
  return pieces;
}

// Uniform over 1..kLargestRandomPiece: the generator's 2^32 outputs fall evenly on a power of two
// of sizes.
std::uint32_t Chunker::random_size() {
  static_assert(std::has_single_bit(kLargestRandomPiece));
  // Adding 1 maps the remainder 0..kLargestRandomPiece-1 onto sizes 1..kLargestRandomPiece, so no
  // piece is empty.
  return static_cast<std::uint32_t>(generator_() % kLargestRandomPiece) + 1;
}

}  // namespace nphost::replay
