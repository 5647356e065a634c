// What the fuzz targets of Gatrel's pool-backed modules share: the common library's first steps and
// the allocators a target uses, started once as Gatrel's order list starts them, and the count of an
// allocator's live objects.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "common/auto_init.h"
#include "common/memory.h"
#include "fuzz_kernel.h"
#include "km/pool.h"

namespace fuzz_allocators {

inline const GviRegistration* registration(const char* name) {
  for (const GviRegistration* r = gvi_registrations(); r != nullptr; r = r->next) {
    if (std::strcmp(r->name, name) == 0) return r;
  }
  fuzz_kernel::fail(std::string(name) + " is not registered");
}

// The kernel, the library's first steps and the `allocators`, the first time only.
inline void start_once(std::span<const char* const> allocators) {
  static const bool started = [allocators] {
    fuzz_kernel::start_kernel_once();
    static std::vector<const AutoInitEntry*> table;
    for (const char* name : {"Initialize_Utils_Early", "InitializeMemUtils", "gvMemUtilsFixedAllocs", "tb01", "tb20",
                             "tb10", "tb02", "tbtf", "tb05", "tb40", "Initialize_Utils"}) {
      table.push_back(&registration(name)->entry);
    }
    for (const char* name : allocators) table.push_back(&registration(name)->entry);
    fuzz_kernel::require(process_auto_init_table(table, AutoInitStepInit, nullptr, FALSE) == 0,
                         "the allocators did not start");
    return true;
  }();
  (void)started;
}

// Objects of the allocator that exist now.
inline uint64_t live(const char* name) {
  const auto* allocator = static_cast<const FixedAlloc*>(registration(name)->entry.descriptor);
  const GENERAL_LOOKASIDE& list = allocator->lookaside.nonpaged.L;
  return list.TotalAllocates - list.TotalFrees;
}

}  // namespace fuzz_allocators
