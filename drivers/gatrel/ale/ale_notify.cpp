// The notify routines of the ALE callouts and of the resource callouts: each logs the notification
// and accepts every filter.
//
// Kernel mode, PASSIVE_LEVEL.

#include "ale/ale_callouts.h"
#include "wfp/callout_notify.h"

NTSTATUS HvALEConnectNotify(FWPS_CALLOUT_NOTIFY_TYPE notifyType, const GUID* filterKey, const FWPS_FILTER0* filter) {
  return LogCalloutNotification("HvALEConnectNotify", notifyType, filterKey, filter);
}

NTSTATUS HvALERecvAcceptNotify(FWPS_CALLOUT_NOTIFY_TYPE notifyType, const GUID* filterKey, const FWPS_FILTER0* filter) {
  return LogCalloutNotification("HvALERecvAcceptNotify", notifyType, filterKey, filter);
}

NTSTATUS HvALEEndpointClosureNotify(FWPS_CALLOUT_NOTIFY_TYPE notifyType, const GUID* filterKey,
                                    const FWPS_FILTER1* filter) {
  return LogCalloutNotification("HvALEEndpointClosureNotify", notifyType, filterKey, filter);
}

NTSTATUS HvALEResourceAssignNotify(FWPS_CALLOUT_NOTIFY_TYPE notifyType, const GUID* filterKey,
                                   const FWPS_FILTER0* filter) {
  return LogCalloutNotification("HvALEResourceAssignNotify", notifyType, filterKey, filter);
}
