// What the HTTP parsing tests share: a fresh kernel with the library's first steps, texts of the
// records and normalised strings, and the "trHH" blocks that exist now.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "km/control/pool.h"
#include "km/pool.h"
#include "testing/common/mem_test_support.h"
#include "trafficflt/http/http_message.h"

namespace http_testing {

inline const ULONG kHeaderTag = km::pool_tag("trHH");

inline uint64_t live_header_blocks() { return km::control::pool_stats(kHeaderTag).live_blocks; }

inline std::string slot_text(const HTTPRequestHeader* header, ULONG slot) {
  const VarFieldRef ref = header->slots[slot];
  return std::string(HttpRequestArea(header) + ref.offset, ref.length);
}

inline std::string header_text(const HTTPResponseHeader* header) {
  const VarFieldRef ref = header->header_text;
  return std::string(HttpResponseArea(header) + ref.offset, ref.length);
}

// A normalised text, freed.
template <typename Normalize>
std::string normalized(Normalize normalize, std::string_view text) {
  PCHAR out = nullptr;
  SIZE_T length = 0;
  const NTSTATUS status = normalize(text.data(), text.size(), &out, &length);
  EXPECT_EQ(status, STATUS_SUCCESS);
  if (status != STATUS_SUCCESS) return {};
  std::string result(out, length);
  HttpFreeBlock(out);
  return result;
}

class HttpTest : public mem_testing::MemUtilsTest {};

}  // namespace http_testing
