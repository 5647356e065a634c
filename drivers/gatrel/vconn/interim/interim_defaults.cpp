#include "vconn/interim/interim_defaults.h"

#include <cstring>

#include "km/interlocked.h"
#include "km/status.h"

namespace {

// Cookies only need to differ while the caller holds them; 0 means "no connection".
LONG64 last_cookie;

}  // namespace

NTSTATUS VconnInterimInitialize() { return STATUS_SUCCESS; }

VOID VconnInterimCleanup() {}

NTSTATUS VconnInterimCreateConnection(ULONG64* cookie, ULONG* notify_status, ThreadPoolWorkItem** async_item) {
  if (async_item != nullptr) *async_item = nullptr;
  if (cookie != nullptr) {
    ULONG64 next;
    do {
      next = static_cast<ULONG64>(InterlockedIncrement64(&last_cookie));
    } while (next == 0);
    *cookie = next;
  }
  if (notify_status != nullptr) *notify_status = kVconnNotifyFinished;
  return STATUS_SUCCESS;
}

NTSTATUS VconnInterimGetConnectionDataInspector(VconnDataInspector** inspector) {
  if (inspector == nullptr) return STATUS_INVALID_PARAMETER;
  *inspector = nullptr;
  return STATUS_VCONN_NO_INSPECTOR;
}

NTSTATUS VconnInterimIsConnectionAllowed(UCHAR* allowed) {
  if (allowed == nullptr) return STATUS_INVALID_PARAMETER;
  *allowed = 1;
  return STATUS_SUCCESS;
}

NTSTATUS VconnInterimGetConnectionInfoByAddresses(ConnClientInfo info[2]) {
  if (info != nullptr) std::memset(info, 0, 2 * sizeof(ConnClientInfo));
  return STATUS_NOT_FOUND;
}

NTSTATUS VconnInterimHelperDispatch(const VConnHelperRequest* request) {
  return request != nullptr ? STATUS_NOT_IMPLEMENTED : STATUS_INVALID_PARAMETER;
}
