// The notify routines of the ALE callouts and of the resource callouts: each logs the notification
// and accepts every filter.
//
// Kernel mode, PASSIVE_LEVEL.

#include "ale/ale_callouts.h"
#include "common/log.h"
#include "km/status.h"

namespace {

NTSTATUS LogNotification(const char* routine, FWPS_CALLOUT_NOTIFY_TYPE type, const GUID* key, const void* filter) {
  const GUID shown = key != nullptr ? *key : GUID{};
  LOG_DBG("Entering function (%s) notifyType: %d; filterKey: {%08X-%04X-%04X-%02X%02X%02X%02X%02X%02X%02X%02X}; "
          "filter: %#p",
          routine, static_cast<int>(type), shown.Data1, shown.Data2, shown.Data3, shown.Data4[0], shown.Data4[1],
          shown.Data4[2], shown.Data4[3], shown.Data4[4], shown.Data4[5], shown.Data4[6], shown.Data4[7], filter);
  LOG_DBG("Leaving function  (%s status:%#X)", routine, static_cast<ULONG>(STATUS_SUCCESS));
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS HvALEConnectNotify(FWPS_CALLOUT_NOTIFY_TYPE notifyType, const GUID* filterKey, const FWPS_FILTER0* filter) {
  return LogNotification("HvALEConnectNotify", notifyType, filterKey, filter);
}

NTSTATUS HvALERecvAcceptNotify(FWPS_CALLOUT_NOTIFY_TYPE notifyType, const GUID* filterKey, const FWPS_FILTER0* filter) {
  return LogNotification("HvALERecvAcceptNotify", notifyType, filterKey, filter);
}

NTSTATUS HvALEEndpointClosureNotify(FWPS_CALLOUT_NOTIFY_TYPE notifyType, const GUID* filterKey,
                                    const FWPS_FILTER1* filter) {
  return LogNotification("HvALEEndpointClosureNotify", notifyType, filterKey, filter);
}

NTSTATUS HvALEResourceAssignNotify(FWPS_CALLOUT_NOTIFY_TYPE notifyType, const GUID* filterKey,
                                   const FWPS_FILTER0* filter) {
  return LogNotification("HvALEResourceAssignNotify", notifyType, filterKey, filter);
}
