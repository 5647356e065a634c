// The driver's log mask as a test reads and changes it. The driver's threads read it as they log
// (LOG_ENABLED, a relaxed atomic load) and the internal state stores it by atomic exchange, so a
// test that changes it while they may run, or saves and restores it around them, does so
// atomically too.
#pragma once

#include <atomic>

#include "common/log.h"

namespace common_testing {

inline ULONG log_mask() { return std::atomic_ref<ULONG>(gLogMask).load(std::memory_order_relaxed); }

// Returns the mask it replaced, for a fixture to put back.
inline ULONG set_log_mask(ULONG mask) {
  return std::atomic_ref<ULONG>(gLogMask).exchange(mask, std::memory_order_relaxed);
}

}  // namespace common_testing
