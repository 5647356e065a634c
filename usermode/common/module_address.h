// The module that holds an address, as the log's own code finds its module.
#pragma once

#include "um/module.h"

namespace um_common {

// The allocation base of the memory region holding the address; the executable when the query
// fails.
inline HMODULE ModuleOfAddress(const void* address) {
  MEMORY_BASIC_INFORMATION region{};
  if (VirtualQuery(address, &region, sizeof(region)) == 0 || region.AllocationBase == nullptr) {
    return GetModuleHandleW(nullptr);
  }
  return static_cast<HMODULE>(region.AllocationBase);
}

}  // namespace um_common
