// The inputs of the fuzz targets of the stored regular expressions and the inflater, how those
// targets read them, and the samples that seed them (fuzz/corpus/regex_header, regex_compile,
// decompress). The tests of the glue hold the seed files equal to these samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace content_testing {

using NamedInputs = std::vector<std::pair<std::string, std::vector<uint8_t>>>;

// regex_compile_fuzz: byte 0 picks PCRE compile options (bit i: kRegexFuzzOptions[i]), then the
// pattern text up to the first zero byte, then the subject.
struct RegexFuzzInput {
  int compile_options = 0;
  std::string pattern;
  std::string_view subject;
};
RegexFuzzInput read_regex_input(const uint8_t* data, size_t size);
std::vector<uint8_t> make_regex_input(uint8_t option_bits, const std::string& pattern, const std::string& subject);

// decompress_fuzz: byte 0 bit 0 the kind (0 raw deflate, 1 gzip) and bits 1 and 2 the flags of
// the last chunk; byte 1 the chunk size less 1; byte 2 the output buffer size less 1; then the
// stream.
struct DecompressFuzzInput {
  unsigned long kind = 1;
  unsigned long last_flags = 0;
  size_t chunk = 1;
  size_t buffer = 1;
  const uint8_t* stream = nullptr;
  size_t stream_size = 0;
};
DecompressFuzzInput read_decompress_input(const uint8_t* data, size_t size);

NamedInputs sample_compiled_patterns();  // regex_header_fuzz
NamedInputs sample_regex_inputs();       // regex_compile_fuzz
NamedInputs sample_decompress_inputs();  // decompress_fuzz

}  // namespace content_testing
