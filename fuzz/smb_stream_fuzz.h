// What the fuzz targets of the SMB stream handlers share: the common library's first steps and the
// allocators the handler uses, started once as Gatrel's order list starts them; the count of an
// allocator's live objects; and a chunk's bytes in a linear item of exactly their size.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "common/auto_init.h"
#include "common/memory.h"
#include "fuzz_kernel.h"
#include "km/status.h"
#include "trafficflt/ff_data.h"

namespace smb_stream_fuzz {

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

// The bytes in a linear item of their own size (an empty one for none).
inline FFDataItem* item_of(const uint8_t* bytes, size_t size) {
  FFDataItem* item = nullptr;
  fuzz_kernel::require(NT_SUCCESS(ff_data_buf_create(&item)), "no item");
  if (size == 0) return item;
  PUCHAR data = nullptr;
  fuzz_kernel::require(NT_SUCCESS(ff_data_buf_alloc_back(item, size, &data)), "no chunk");
  std::memcpy(data, bytes, size);
  return item;
}

}  // namespace smb_stream_fuzz
