// The stream data items' allocators for tests: a fresh kernel with the library's first steps and the
// items' allocators started as Gatrel's order list starts them, and the count of the objects of one
// of them that exist now.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "km/control/pool.h"
#include "km/pool.h"
#include "testing/common/mem_test_support.h"

namespace trafficflt_testing {

// The pool tag of the four characters, as km::pool_tag gives it, for names held at run time.
inline ULONG tag_of(std::string_view text) {
  ULONG tag = 0;
  for (size_t i = 0; i < 4; ++i) tag |= static_cast<ULONG>(static_cast<UCHAR>(text[i])) << (8 * i);
  return tag;
}

// Objects of the registered fixed-size allocator of that tag ("trdM", "trdm", "trdC", "trdc", or
// one of a handler's contexts) that exist now: the pool's own count would include the blocks its
// lookaside list keeps, and the list counts a failed allocation as an allocation.
inline uint64_t live_objects(const char* tag) {
  const GENERAL_LOOKASIDE& list = mem_testing::lookaside_of(mem_testing::registered_fixed_alloc(tag));
  return list.TotalAllocates - list.TotalFrees - km::control::pool_stats(tag_of(tag)).failures;
}

class ItemAllocatorTest : public mem_testing::MemUtilsTest {
 protected:
  std::vector<const char*> more_items() const override { return {"trdC", "trdM", "trdm", "trdc"}; }
};

}  // namespace trafficflt_testing
