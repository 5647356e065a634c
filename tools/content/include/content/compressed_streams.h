// Compressed streams made by zlib, of each framing the inflater meets, and the text they hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace content_making {

enum class StreamFraming { kRawDeflate, kGzip, kZlib };

// `data` compressed at `level` in `framing`.
std::vector<uint8_t> compress(std::span<const uint8_t> data, StreamFraming framing, int level = 6);

// The bytes a whole stream in `framing` holds; nullopt for a stream zlib refuses or that ends early.
std::optional<std::vector<uint8_t>> decompress(std::span<const uint8_t> stream, StreamFraming framing);

// `size` bytes of text-like data (words from a small vocabulary, chosen by a generator seeded
// with `seed`), which compress about as well as an HTTP body.
std::vector<uint8_t> sample_text(size_t size, uint32_t seed = 1);

}  // namespace content_making
