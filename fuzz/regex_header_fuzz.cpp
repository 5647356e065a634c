// libFuzzer target of the check of a serialized pattern's header alone, over arbitrary bytes taken
// as a stored pattern. What passes must hold the magic, a size field within the bytes, no
// character-table pointer and code starting after the header and inside the size field; a refusal
// is one of PCRE's error numbers the helpers answer with. The compiled code itself is never run
// here: it is trusted as the policy service's output.
//
// The seeds in fuzz/corpus/regex_header/ are patterns compiled by PCRE
// (content_testing::sample_compiled_patterns).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "corbel/regex.h"

namespace {

void require(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
  }
}

uint32_t u32_at(const uint8_t* data, size_t at) {
  uint32_t value = 0;
  std::memcpy(&value, data + at, sizeof(value));
  return value;
}

uint16_t u16_at(const uint8_t* data, size_t at) {
  uint16_t value = 0;
  std::memcpy(&value, data + at, sizeof(value));
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // libFuzzer hands a valid pointer even for no bytes; a null one is the caller's error.
  const VOID* used = nullptr;
  const int result = pcre_validate_and_use_inmem_serialized(static_cast<ULONG>(size), data, &used);
  require(pcre_validate_and_use_inmem_serialized(static_cast<ULONG>(size), data, nullptr) == result,
          "the out pointer does not change the answer");
  if (result != 0) {
    require(result == -2 || result == -4 || result == -14, "a refusal is -2, -4 or -14");
    require(used == nullptr, "a refusal sets nothing");
    return 0;
  }
  require(used == data, "a valid pattern is used in place");
  require(size >= 64 && u32_at(data, 0) == 0x50435245, "a valid pattern has a header and the magic");
  const uint32_t pattern_size = u32_at(data, 4);
  require(pattern_size <= size, "its size field is within the bytes");
  uint64_t tables = 0;
  std::memcpy(&tables, data + 48, sizeof(tables));
  require(tables == 0, "it has no character-table pointer");
  const uint32_t code = u16_at(data, 34) + static_cast<uint32_t>(u16_at(data, 36)) * u16_at(data, 38);
  require(u16_at(data, 34) >= 64 && code < pattern_size, "its code starts after the header, inside the size");
  require(pcre_re_get_serialization_size(data) == pattern_size, "the size helper reads the size field");
  return 0;
}
