/*
 * Compresses bytes with zlib in one of three framings, and builds repeatable, compressible text
 * from HTTP-like words for the tests.
 */
#include "testing/content/compressed_streams.h"

#include <zlib.h>

#include <array>
#include <random>
#include <stdexcept>
#include <string_view>

namespace content_testing {

std::vector<uint8_t> compress(std::span<const uint8_t> data, StreamFraming framing, int level) {
  int window_bits = MAX_WBITS;
  // A negative window size asks zlib for raw deflate and adding 16 asks for a gzip wrapper;
  // otherwise the stream gets the zlib wrapper.
  if (framing == StreamFraming::kRawDeflate) window_bits = -MAX_WBITS;
  if (framing == StreamFraming::kGzip) window_bits = MAX_WBITS + 16;
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // deflateBound sizes the buffer for the worst case, so one deflate call with Z_FINISH can finish
  // the stream; the result is then trimmed to total_out.
  std::vector<uint8_t> out(deflateBound(&stream, static_cast<uLong>(data.size())));
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
  return out;
}

std::vector<uint8_t> sample_text(size_t size, uint32_t seed) {
  static constexpr std::array<std::string_view, 12> kWords = {
      "GET ",       "Host: ", "example ",    "content-type ", "text/html ", "<div class=\"item\">",
      "</div>\r\n", "value=", "0123456789 ", "session ",      "cookie; ",   "lorem ipsum "};
  // The same seed gives the same text; the last word is cut so the output is exactly size bytes.
  std::mt19937 generator(seed);
  std::vector<uint8_t> out;
  out.reserve(size);
  while (out.size() < size) {
    const std::string_view word = kWords[generator() % kWords.size()];
    for (char c : word) {
      if (out.size() == size) break;
      out.push_back(static_cast<uint8_t>(c));
    }
  }
  return out;
}

}  // namespace content_testing
