// A replay's tracked flows: what Gatrel's connection tracking holds once a capture has played
// (HostedTrackedFlows, hosted_gatrel/hosted_tracked_flows.h), a line a flow.
#pragma once

#include <string>

#include "host/driver_image.h"
#include "hosted_gatrel/hosted_tracked_flows.h"

namespace nphost {

// Prints "nphost: tracked flows: <n>" and a line a flow ("  flow: tcp out 192.0.2.5:44282 ->
// 198.51.100.80:80, state 13 (closed), mask 0xBD"); nothing when tracking holds no flow or the
// image has no such routine (libgatrel.so). False when the snapshot fails.
bool report_tracked_flows(const DriverImage& gatrel);

// The line of one flow, without its indent.
std::string tracked_flow_text(const ConnTrackSnapshotRecord& record);

}  // namespace nphost
