// nphost's look at the connection helper while Gatrel runs: the raw-stream signature gate's
// status (component 0x12), the helper's enumeration of the live connections and its status
// snapshot, asked as the filter driver's other components ask (component 6's user control).
#pragma once

#include "host/driver_image.h"
#include "km/types.h"

namespace nphost {

// Prints "nphost: component 0x12: status <n>", "nphost: connections: <n>" with one line per
// connection, and "nphost: connection helper snapshot: ..."; false when a call failed.
bool report_connection_helper(const DriverImage& corbel);

// Component 6's user control called with one request (a VConnHelperRequest of `code` and
// `arguments`), as the filter driver's other components call it; its answer.
NTSTATUS connection_helper_call(const DriverImage& corbel, ULONG code, PVOID arguments);

}  // namespace nphost
