// The times the system and the process have spent, from Linux's counters (/proc/stat and the
// process's resource usage) unless a program or test scripts them (um/control/process.h).
#pragma once

#include "um/time.h"
#include "um/types.h"

extern "C" {

// The pseudo handle (-1) that names the calling process.
HANDLE GetCurrentProcess();

// Times in 100 ns units across all processors since boot. As on Windows the kernel time includes
// the idle time. Any output may be null. FALSE with the scripted error when a test made it fail.
BOOL GetSystemTimes(LPFILETIME idle_time, LPFILETIME kernel_time, LPFILETIME user_time);

// The process's creation time (as GetSystemTimeAsFileTime: the system time of the first call, as
// the stand-in's clock knows no process start), exit time (0 while it runs) and its kernel and
// user time in 100 ns units. Only the calling process is known: another
// handle is ERROR_INVALID_HANDLE; a null output ERROR_INVALID_PARAMETER; FALSE with the scripted
// error when a test made it fail.
BOOL GetProcessTimes(HANDLE process, LPFILETIME creation_time, LPFILETIME exit_time, LPFILETIME kernel_time,
                     LPFILETIME user_time);

}  // extern "C"
