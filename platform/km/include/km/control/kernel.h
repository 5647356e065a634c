// Starting and stopping the stand-in kernel, for tests and host programs.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/clock.h"
#include "km/time.h"
#include "km/types.h"

namespace km::control {

struct KernelConfig {
  platform::ClockConfig clock;
  // Active processors of each processor group.
  std::vector<UCHAR> processors_per_group{4};
  int watchdog_seconds = 120;
  // The ID of the host process, which the threads of tests and programs belong to.
  ULONG_PTR host_process_id = 1000;
  // Lock releases pay no full barrier; a waiter about to park makes every thread pass one
  // instead (membarrier). Off, or where the system lacks membarrier, every release pays it.
  bool asymmetric_fences = true;
  // The system's entropy sources carry the host's: the fixed-size classes of
  // ZwQuerySystemInformation answer the host's time of day and the OS's random bytes, for
  // programs, whose clock starts at the same date every run. Off (tests), they answer what the
  // test set (km/control/system.h).
  bool host_entropy = false;
  // The length of one tick in 100-nanosecond units (KeQueryTimeIncrement, KeQueryTickCount):
  // 15.625 ms as on a default Windows system; tests of tick conversions pick another.
  ULONG time_increment = KM_TIME_INCREMENT;
};

// Starts a fresh kernel: clock, processors, the system routine table and the module list, the
// system's answers (version 10.0, normal boot, code page 1252 and OEM code page 437, no debug
// filter, no failing token query, the plain process-list classes), the idle, System and host
// processes and the system's logon sessions. The calling thread becomes a thread of the host
// process.
void start_kernel(const KernelConfig& config);

// Stops the kernel's own workers and lists what the drivers left behind: system threads still
// running, timers still set, the calling thread still impersonating or with APCs still queued
// to it, logon-session termination routines still registered, created processes still running,
// drivers still loaded and devices not deleted, endpoint and MIB tables not freed, interface
// change registrations not cancelled (their queued notifications dropped), handles and objects
// still open, pool blocks still allocated. An empty list means a clean stop. The processes, the impersonation, the APCs (run
// down), the routines, the drivers and the devices are dropped, so the next start begins without
// them.
std::vector<std::string> stop_kernel();

}  // namespace km::control
