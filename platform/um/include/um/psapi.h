// Process memory counters, from Linux's (/proc/self/status and the process's resource usage)
// unless a program or test scripts them (um/control/process.h).
#pragma once

#include "um/types.h"

struct PROCESS_MEMORY_COUNTERS {
  DWORD cb;
  DWORD PageFaultCount;
  SIZE_T PeakWorkingSetSize;
  SIZE_T WorkingSetSize;
  SIZE_T QuotaPeakPagedPoolUsage;
  SIZE_T QuotaPagedPoolUsage;
  SIZE_T QuotaPeakNonPagedPoolUsage;
  SIZE_T QuotaNonPagedPoolUsage;
  SIZE_T PagefileUsage;
  SIZE_T PeakPagefileUsage;
};
using PPROCESS_MEMORY_COUNTERS = PROCESS_MEMORY_COUNTERS*;
static_assert(sizeof(PROCESS_MEMORY_COUNTERS) == 72);

extern "C" {

// Fills the counters of the calling process (GetCurrentProcess()): the working set is the
// resident set, the pagefile usage the private data, the pool quotas 0 (Linux has no such pools).
// `cb` below the record's size is ERROR_INSUFFICIENT_BUFFER, another process ERROR_INVALID_HANDLE,
// a null record ERROR_INVALID_PARAMETER; FALSE with the scripted error when a test made it fail.
BOOL GetProcessMemoryInfo(HANDLE process, PPROCESS_MEMORY_COUNTERS counters, DWORD cb);

}  // extern "C"
