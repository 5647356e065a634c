/*
 * Compiles a PCRE pattern and returns a copy of the compiled block's bytes. The length comes from
 * pcre_fullinfo's PCRE_INFO_SIZE, and the block is freed afterwards. A pattern PCRE refuses
 * becomes a PatternRefused.
 */
#include "content/compiled_patterns.h"

#include <pcre.h>

#include <utility>

namespace content_making {

// The what() text joins the offset and the message, while message() and offset() keep each part
// separately.
PatternRefused::PatternRefused(std::string message, int offset)
    : std::invalid_argument("pattern does not compile at " + std::to_string(offset) + ": " + message),
      message_(std::move(message)),
      offset_(offset) {}

std::vector<uint8_t> compile_pattern(const std::string& pattern, int options) {
  const char* error = nullptr;
  int error_offset = 0;
  pcre* compiled = pcre_compile(pattern.c_str(), options, &error, &error_offset, nullptr);
  if (compiled == nullptr) {
    throw PatternRefused(error, error_offset);
  }
  size_t size = 0;
  pcre_fullinfo(compiled, nullptr, PCRE_INFO_SIZE, &size);
  const auto* bytes = reinterpret_cast<const uint8_t*>(compiled);
  std::vector<uint8_t> serialized(bytes, bytes + size);
  pcre_free(compiled);
  return serialized;
}

}  // namespace content_making
