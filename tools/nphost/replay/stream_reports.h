// nphost's summary of what the stream handlers reported during a replay: the audit lines of their
// service since a given line, and the driver-wide signature detection count as the connection
// helper's status snapshot gives it.
#pragma once

#include <cstddef>

#include "host/driver_image.h"

namespace nphost {

// Prints "nphost: stream reports: <n>, detections <n>": <n> the audit file's "NDIS_SigIDS" lines
// from line `first_audit_line` on. False when the snapshot cannot be had.
bool report_stream_reports(const DriverImage& corbel, size_t first_audit_line);

}  // namespace nphost
