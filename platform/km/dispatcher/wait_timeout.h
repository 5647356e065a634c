// Conversion of the kernel's time-out arguments into the scheduler's.
#pragma once

#include "base/scheduler.h"
#include "km/types.h"

namespace km {

// NULL: infinite; 0: poll; negative: relative; positive: absolute system time (a time already
// passed polls).
platform::Timeout to_timeout(const LARGE_INTEGER* timeout);

}  // namespace km
