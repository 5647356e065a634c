// The Windows version the user-mode stand-in plays (um/version.h), for tests and host programs:
// a process without a kernel sets it here. Any thread.
#pragma once

#include "um/types.h"

namespace um::control {

struct OsVersion {
  DWORD major = 10;
  DWORD minor = 0;
  DWORD build = 19045;
};

// 10.0.19045 until changed; service pack 0 always.
void set_os_version(OsVersion version);
OsVersion os_version();

}  // namespace um::control
