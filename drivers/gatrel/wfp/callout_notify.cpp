// The notify routines' trace lines.
//
// Kernel mode, PASSIVE_LEVEL.

#include "wfp/callout_notify.h"

#include "common/log.h"
#include "km/status.h"

NTSTATUS LogCalloutNotification(const char* routine, FWPS_CALLOUT_NOTIFY_TYPE type, const GUID* key,
                                const void* filter) {
  // A null key is shown as all-zero fields, so the format always gets its eleven GUID arguments.
  const GUID shown = key != nullptr ? *key : GUID{};
  LOG_DBG(
      "Entering function (%s) notifyType: %d; filterKey: {%08X-%04X-%04X-%02X%02X%02X%02X%02X%02X%02X%02X}; "
      "filter: %#p",
      routine, static_cast<int>(type), shown.Data1, shown.Data2, shown.Data3, shown.Data4[0], shown.Data4[1],
      shown.Data4[2], shown.Data4[3], shown.Data4[4], shown.Data4[5], shown.Data4[6], shown.Data4[7], filter);
  LOG_DBG("Leaving function  (%s status:%#X)", routine, static_cast<ULONG>(STATUS_SUCCESS));
  // Always success, so the platform accepts every filter added or deleted for the callout.
  return STATUS_SUCCESS;
}
