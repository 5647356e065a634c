// What the module's tests share: a fresh kernel with the library's first steps and the packet
// allocator ("tcvp") started as Gatrel's order list starts them.
#pragma once

#include <vector>

#include "testing/common/mem_test_support.h"

namespace vconn_module_testing {

class PacketAllocatorTest : public mem_testing::MemUtilsTest {
 protected:
  std::vector<const char*> more_items() const override { return {"tcvp"}; }
};

}  // namespace vconn_module_testing
