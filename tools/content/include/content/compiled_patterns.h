// Patterns compiled as the policy service compiles them: pcre_compile with PCRE's default tables
// (so the header's table pointer is 0), the compiled bytes copied out and the block freed.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace content_making {

// A pattern PCRE refuses: its message and the offset in the pattern where it stopped.
class PatternRefused : public std::invalid_argument {
 public:
  PatternRefused(std::string message, int offset);

  const std::string& message() const { return message_; }
  int offset() const { return offset_; }

 private:
  std::string message_;
  int offset_;
};

// The serialized form of `pattern` compiled with the PCRE compile options `options`; throws
// PatternRefused when it does not compile. PCRE reads the text up to its first zero byte.
std::vector<uint8_t> compile_pattern(const std::string& pattern, int options = 0);

}  // namespace content_making
