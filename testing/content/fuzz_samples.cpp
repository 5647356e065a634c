/*
 * Decodes and encodes the byte layouts of the regex and decompression fuzz inputs, and builds
 * named seed inputs in those layouts. A regex input is an option byte, the pattern, a zero byte
 * and the subject. A decompression input is a mode byte, then chunk and buffer sizes each stored
 * less one, then the stream. make_regex_input and decompress_input write exactly what the read
 * functions parse.
 */
#include "testing/content/fuzz_samples.h"

#include <pcre.h>

#include <algorithm>
#include <cstddef>

#include "content/compiled_patterns.h"
#include "content/compressed_streams.h"

namespace content_testing {

namespace {

using content_making::compile_pattern;
using content_making::compress;
using content_making::sample_text;
using content_making::StreamFraming;

// Bit i of the option byte turns on entry i, so all eight bits are used; for example 0x20 selects
// PCRE_UTF8.
constexpr int kRegexFuzzOptions[] = {PCRE_CASELESS, PCRE_MULTILINE, PCRE_DOTALL,   PCRE_EXTENDED,
                                     PCRE_UNGREEDY, PCRE_UTF8,      PCRE_ANCHORED, PCRE_DOLLAR_ENDONLY};

std::vector<uint8_t> decompress_input(uint8_t mode, uint8_t chunk, uint8_t buffer, const std::vector<uint8_t>& stream) {
  std::vector<uint8_t> out(3 + stream.size());
  out[0] = mode;
  // Sizes are stored less one and read back plus one, so a byte covers 1 to 256; a size of 0 would
  // wrap and read back as 256.
  out[1] = static_cast<uint8_t>(chunk - 1);
  out[2] = static_cast<uint8_t>(buffer - 1);
  std::copy(stream.begin(), stream.end(), out.begin() + 3);
  return out;
}

}  // namespace

RegexFuzzInput read_regex_input(const uint8_t* data, size_t size) {
  RegexFuzzInput input;
  if (size == 0) return input;
  for (size_t bit = 0; bit < std::size(kRegexFuzzOptions); ++bit) {
    if ((data[0] >> bit) & 1) input.compile_options |= kRegexFuzzOptions[bit];
  }
  const uint8_t* text = data + 1;
  const uint8_t* end = data + size;
  // Without a zero byte the whole rest is the pattern, and the subject stays empty.
  const uint8_t* zero = std::find(text, end, 0);
  input.pattern.assign(text, zero);
  if (zero != end) input.subject = std::string_view(reinterpret_cast<const char*>(zero + 1), end - zero - 1);
  return input;
}

std::vector<uint8_t> make_regex_input(uint8_t option_bits, const std::string& pattern, const std::string& subject) {
  // The vector is zero-filled, which leaves the separator byte at 1 + pattern.size(); a pattern
  // holding a zero byte would read back shorter.
  std::vector<uint8_t> out(1 + pattern.size() + 1 + subject.size());
  out[0] = option_bits;
  std::copy(pattern.begin(), pattern.end(), out.begin() + 1);
  std::copy(subject.begin(), subject.end(), out.begin() + 2 + static_cast<std::ptrdiff_t>(pattern.size()));
  return out;
}

DecompressFuzzInput read_decompress_input(const uint8_t* data, size_t size) {
  DecompressFuzzInput input;
  if (size < 3) return input;
  // Bit 0 picks kind 2 or 1, and bits 1 and 2 give last_flags; mode 1|4 reads as kind 2 with
  // last_flags 2, and 0|2 as kind 1 with last_flags 1.
  input.kind = (data[0] & 1) != 0 ? 2 : 1;
  input.last_flags = (data[0] >> 1) & 3;
  input.chunk = static_cast<size_t>(data[1]) + 1;
  input.buffer = static_cast<size_t>(data[2]) + 1;
  input.stream = data + 3;
  input.stream_size = size - 3;
  return input;
}

NamedInputs sample_compiled_patterns() {
  return {{"literal", compile_pattern("GET /admin")},
          {"groups", compile_pattern("^(\\w+)=([^&]*)(&|$)")},
          {"named", compile_pattern("(?<user>[a-z]+)@(?<host>[a-z.]+)")},
          {"caseless", compile_pattern("union\\s+select", PCRE_CASELESS)}};
}

NamedInputs sample_regex_inputs() {
  return {{"literal", make_regex_input(0, "cmd\\.exe", "GET /cmd.exe?/c+dir")},
          {"caseless", make_regex_input(1, "union\\s+(all\\s+)?select", "id=1 UNION ALL SELECT pass")},
          {"backref", make_regex_input(0, "(a|b)\\1+c", "xxabbbcaac")},
          {"utf8", make_regex_input(0x20, "\\x{263a}+", "smile \xe2\x98\xba\xe2\x98\xba")},
          {"deep", make_regex_input(0, "(a|b)*c", std::string(3000, 'a') + "c")}};
}

NamedInputs sample_decompress_inputs() {
  // Seed 5 keeps the 3000 bytes the same in every run; level 0 in the last sample gives gzip made
  // of stored blocks.
  const std::vector<uint8_t> text = sample_text(3000, 5);
  return {{"gzip_small_chunks", decompress_input(1 | 4, 17, 200, compress(text, StreamFraming::kGzip))},
          {"raw_deflate_flush", decompress_input(0 | 2, 255, 64, compress(text, StreamFraming::kRawDeflate))},
          {"zlib_as_raw", decompress_input(0, 100, 128, compress(text, StreamFraming::kZlib))},
          {"stored_blocks", decompress_input(1 | 4, 33, 255, compress(text, StreamFraming::kGzip, 0))}};
}

}  // namespace content_testing
