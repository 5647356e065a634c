// Patterns compiled as the policy service compiles them: pcre_compile with PCRE's default tables
// (so the header's table pointer is 0), the compiled bytes copied out and the block freed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace content_testing {

// The serialized form of `pattern` compiled with the PCRE compile options `options`; throws
// std::invalid_argument with PCRE's message when it does not compile.
std::vector<uint8_t> compile_pattern(const std::string& pattern, int options = 0);

}  // namespace content_testing
