// The manager's names for what links Gatrel's static library: the installed double answers, or,
// when none is, a manager that allows everything and keeps nothing.

#include <cstring>

#include "km/interlocked.h"
#include "km/status.h"
#include "testing/vconn_manager/vconn_manager_double.h"
#include "vconn/interim/interim_defaults.h"
#include "vconn/vconn.h"

using vconn_testing::VconnManagerDouble;

namespace {

// Cookies only need to differ while the caller holds them; 0 means "no connection".
LONG64 last_cookie;

// A new non-zero cookie, status word kVconnNotifyFinished, no asynchronous object, and no
// reference on the control (so closing gives nothing back).
NTSTATUS allow_creation(ULONG64* cookie, ULONG* notify_status, ThreadPoolWorkItem** async_item) {
  // Each output is optional; a null pointer is skipped.
  if (async_item != nullptr) *async_item = nullptr;
  if (cookie != nullptr) {
    ULONG64 next;
    // The counter may wrap to 0 after 2^64 increments. The loop skips 0, so a returned cookie
    // never means no connection.
    do {
      next = static_cast<ULONG64>(InterlockedIncrement64(&last_cookie));
    } while (next == 0);
    *cookie = next;
  }
  if (notify_status != nullptr) *notify_status = kVconnNotifyFinished;
  return STATUS_SUCCESS;
}

}  // namespace

// Every entry point looks the double up on each call, so installing or destroying one changes
// where later calls go. With none installed, initialization just succeeds.
NTSTATUS Initialize_Vconn() {
  if (VconnManagerDouble* manager = VconnManagerDouble::installed()) return manager->initialize();
  return STATUS_SUCCESS;
}

VOID Cleanup_Vconn() {
  if (VconnManagerDouble* manager = VconnManagerDouble::installed()) manager->cleanup();
}

// The unnamed parameters reach neither the double nor the default.
NTSTATUS VconnCreateConnection(UCHAR protocol, const NetAddr* local, const NetAddr* remote, ULONG direction, ULONG,
                               ULONG, const ConnClientInfo* client, ULONG wait_mode, ULONG64, VConnControl* control,
                               PVOID, ULONG64* cookie, ULONG* notify_status, ThreadPoolWorkItem** async_item) {
  if (VconnManagerDouble* manager = VconnManagerDouble::installed()) {
    return manager->create_connection(protocol, local, remote, direction, client, wait_mode, control, cookie,
                                      notify_status, async_item);
  }
  // The default answers synchronously and never touches control.
  return allow_creation(cookie, notify_status, async_item);
}

// Without a double there is no asynchronous item to wait for, so waiting, establishing and closing
// do nothing.
VOID WaitForVconnAsyncNotifyResult(ThreadPoolWorkItem* async_item) {
  if (VconnManagerDouble* manager = VconnManagerDouble::installed()) manager->wait_async(async_item);
}

VOID VconnNotifyConnectionEstablished(ULONG64 cookie) {
  if (VconnManagerDouble* manager = VconnManagerDouble::installed()) manager->notify_established(cookie);
}

VOID VconnCloseConnection(ULONG64 cookie) {
  if (VconnManagerDouble* manager = VconnManagerDouble::installed()) manager->close_connection(cookie);
}

NTSTATUS VconnGetConnectionDataInspector(ULONG64 cookie, VconnDataInspector** inspector) {
  if (VconnManagerDouble* manager = VconnManagerDouble::installed()) return manager->get_inspector(cookie, inspector);
  // Default: no connection has an inspector; *inspector is cleared unless the pointer itself is
  // null.
  if (inspector == nullptr) return STATUS_INVALID_PARAMETER;
  *inspector = nullptr;
  return STATUS_VCONN_NO_INSPECTOR;
}

NTSTATUS VconnIsConnectionAllowed(const NetAddr* local, const NetAddr* remote, ULONG direction,
                                  const ConnClientInfo* client, UCHAR* allowed) {
  if (VconnManagerDouble* manager = VconnManagerDouble::installed()) {
    return manager->is_connection_allowed(local, remote, direction, client, allowed);
  }
  // Default verdict: every connection is allowed.
  if (allowed == nullptr) return STATUS_INVALID_PARAMETER;
  *allowed = 1;
  return STATUS_SUCCESS;
}

NTSTATUS VconnGetConnectionInfoByAddresses(const NetAddr* local, const NetAddr* remote, ULONG* direction,
                                           ConnClientInfo info[2]) {
  if (VconnManagerDouble* manager = VconnManagerDouble::installed()) {
    return manager->info_by_addresses(local, remote, direction, info);
  }
  // Default: no connection is known, so both entries are zeroed and *direction is left as it was.
  if (info != nullptr) std::memset(info, 0, 2 * sizeof(ConnClientInfo));
  return STATUS_NOT_FOUND;
}

NTSTATUS VconnHelperDispatchRequest(PVOID, VConnHelperRequest* request) {
  if (VconnManagerDouble* manager = VconnManagerDouble::installed()) return manager->helper_dispatch(request);
  // Without a double, requests go to the interim dispatcher.
  return VconnInterimHelperDispatch(request);
}
