// What the notify routines of the driver's callouts share: each traces the notification and
// accepts every filter.
//
// Kernel mode, PASSIVE_LEVEL.
#pragma once

#include "km/types.h"
#include "wfp/fwpsk.h"

// Traces "Entering function (<routine>) notifyType: ...; filterKey: {...}; filter: ..." and the
// leaving line; always 0.
NTSTATUS LogCalloutNotification(const char* routine, FWPS_CALLOUT_NOTIFY_TYPE type, const GUID* key,
                                const void* filter);
