/*
 * Deflates and inflates whole buffers with zlib in one of three framings chosen through the
 * window-bits argument, and produces deterministic text-like input for them. compress writes the
 * whole stream in one deflate call. decompress inflates in fixed-size blocks until the stream ends
 * or zlib stops making progress.
 */
#include "content/compressed_streams.h"

#include <zlib.h>

#include <array>
#include <random>
#include <stdexcept>
#include <string_view>

namespace content_making {

namespace {

// A negative value selects raw deflate, adding 16 selects a gzip wrapper, and the plain maximum
// selects a zlib wrapper.
int window_bits(StreamFraming framing) {
  if (framing == StreamFraming::kRawDeflate) return -MAX_WBITS;
  if (framing == StreamFraming::kGzip) return MAX_WBITS + 16;
  return MAX_WBITS;
}

}  // namespace

std::vector<uint8_t> compress(std::span<const uint8_t> data, StreamFraming framing, int level) {
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, window_bits(framing), 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // deflateBound gives an upper limit for the whole output, so one deflate call with Z_FINISH has
  // room to end the stream.
  std::vector<uint8_t> out(deflateBound(&stream, static_cast<uLong>(data.size())));
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  // total_out trims the buffer to the bytes actually written; deflateEnd runs before any throw so
  // the stream's memory is released either way.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
  return out;
}

std::optional<std::vector<uint8_t>> decompress(std::span<const uint8_t> data, StreamFraming framing) {
  z_stream stream{};
  if (inflateInit2(&stream, window_bits(framing)) != Z_OK) throw std::runtime_error("inflateInit2 failed");
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  std::vector<uint8_t> out;
  int result = Z_OK;
  // Any result other than Z_OK, such as Z_DATA_ERROR or Z_STREAM_END, leaves the loop.
  while (result == Z_OK) {
    uint8_t block[16384];
    stream.next_out = block;
    stream.avail_out = sizeof block;
    result = inflate(&stream, Z_NO_FLUSH);
    out.insert(out.end(), block, block + (sizeof block - stream.avail_out));
    if (result == Z_BUF_ERROR && stream.avail_out != 0) break;  // the input ended before the stream
    // A Z_BUF_ERROR with the block full only means the output ran out, so the loop goes on with a
    // fresh block.
    if (result == Z_BUF_ERROR) result = Z_OK;
  }
  inflateEnd(&stream);
  if (result != Z_STREAM_END) return std::nullopt;
  return out;
}

std::vector<uint8_t> sample_text(size_t size, uint32_t seed) {
  static constexpr std::array<std::string_view, 12> kWords = {
      "GET ",       "Host: ", "example ",    "content-type ", "text/html ", "<div class=\"item\">",
      "</div>\r\n", "value=", "0123456789 ", "session ",      "cookie; ",   "lorem ipsum "};
  std::mt19937 generator(seed);
  std::vector<uint8_t> out;
  out.reserve(size);
  // Whole words are appended until `size` is reached; the last word is cut short, so the output is
  // exactly `size` bytes and depends only on the seed.
  while (out.size() < size) {
    const std::string_view word = kWords[generator() % kWords.size()];
    for (char c : word) {
      if (out.size() == size) break;
      out.push_back(static_cast<uint8_t>(c));
    }
  }
  return out;
}

}  // namespace content_making
