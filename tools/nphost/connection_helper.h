// nphost's look at the connection helper while Gatrel runs: the raw-stream signature gate's
// status (component 0x12), the helper's enumeration of the live connections and its status
// snapshot, asked as the filter driver's other components ask (component 6's user control).
#pragma once

#include "driver_image.h"

namespace nphost {

// Prints "nphost: component 0x12: status <n>", "nphost: connections: <n>" with one line per
// connection, and "nphost: connection helper snapshot: ..."; false when a call failed.
bool report_connection_helper(const DriverImage& corbel);

}  // namespace nphost
