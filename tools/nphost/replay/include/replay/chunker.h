// How the replay cuts a direction's in-order bytes into the pieces the stream layer indicates:
// as captured, in pieces of random sizes drawn from a seed, or byte by byte.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nphost::replay {

enum class ChunkingMode {
  kCaptured,  // what each captured segment puts in order, as one piece
  kRandom,    // pieces of 1..Chunker::kLargestRandomPiece bytes
  kBytes,     // single bytes
};

struct Chunking {
  ChunkingMode mode = ChunkingMode::kCaptured;
  std::uint32_t seed = 0;  // kRandom's
};

// "captured", "random:<seed>" (a decimal 32-bit seed) or "bytes"; anything else answers nothing
// and says why in `fault`.
std::optional<Chunking> parse_chunking(std::string_view text, std::string* fault);

// Cuts in the order it is given bytes. Random sizes come from std::mt19937, whose output the
// standard fixes, mapped to sizes here rather than by a standard distribution, whose output
// differs between libraries: one seed, fed the same bytes, cuts the same on every build.
class Chunker {
 public:
  // Small enough that a piece seldom holds a whole message of the protocols replayed, so their
  // parsers see messages cut at many places.
  static constexpr std::uint32_t kLargestRandomPiece = 128;

  explicit Chunker(const Chunking& chunking);

  // The pieces of `bytes` (views into it), in order; none for no bytes. A piece never reaches
  // past one call's bytes: what is in order is indicated at once.
  std::vector<std::span<const std::uint8_t>> cut(std::span<const std::uint8_t> bytes);

 private:
  std::uint32_t random_size();

  ChunkingMode mode_;
  std::mt19937 generator_;
};

}  // namespace nphost::replay
