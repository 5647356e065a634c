// For tests and programs: scripted answers of the process and system counters (um/process.h,
// um/psapi.h) instead of Linux's.
#pragma once

#include <cstdint>

#include "um/psapi.h"
#include "um/types.h"

namespace um::control {

// Times in 100 ns units, returned as given: the kernel time of SystemTimes includes the idle time,
// as GetSystemTimes reports it.
struct SystemTimes {
  uint64_t idle = 0;
  uint64_t kernel = 0;
  uint64_t user = 0;
};

struct ProcessTimes {
  uint64_t kernel = 0;
  uint64_t user = 0;
};

// What the routine answers from now on; each fail_* makes it fail with `error` instead, each
// set_* answers the values again.
void set_system_times(const SystemTimes& times);
void fail_system_times(DWORD error);
void set_process_times(const ProcessTimes& times);
void fail_process_times(DWORD error);
// `counters.cb` is ignored; GetProcessMemoryInfo fills in its own.
void set_process_memory(const PROCESS_MEMORY_COUNTERS& counters);
void fail_process_memory(DWORD error);

// Linux's counters again for all three.
void reset_process_counters();

}  // namespace um::control
