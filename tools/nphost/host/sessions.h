// nphost's terminal sessions: what Corbel's session monitor knows once the processes ran, read
// through its exports as an outside driver reads it.
#pragma once

#include "host/driver_image.h"

namespace nphost {

// Prints the numbers TSSessionMon_EnumSessionNums lists (asking the size first), then each
// session's snapshot. False when a call fails or a snapshot does not read back whole.
bool report_sessions(const DriverImage& corbel);

}  // namespace nphost
