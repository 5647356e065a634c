// nphost's look at Gatrel's packet library while Gatrel runs: its control component (component 15)
// asked directly, as another driver asks it through Corbel's component registry.
#pragma once

#include "gatrel/netpkt_control.h"
#include "host/driver_image.h"

namespace nphost {

// Code 0 of the control component: its intrusion-detection status block (gatrel/netpkt_control.h);
// STATUS_NOT_FOUND when Gatrel has not registered the component.
NTSTATUS read_ids_status(const DriverImage& corbel, UCHAR (&block)[kIdsStatusSize]);

// Prints "nphost: component 15 code 0: ..." (the intrusion-detection status block), "... code 1:
// ..." (every blocked host unblocked) and code 0 again, "... code 2: ..." (the tracked connections, their snapshot freed with code 3) and "... code 4: ..." (the
// adapter GUIDs, one line each), or "nphost: component 15: not registered" (a system without the
// MAC-frame layers); false when a request failed.
bool report_packet_library(const DriverImage& corbel);

}  // namespace nphost
