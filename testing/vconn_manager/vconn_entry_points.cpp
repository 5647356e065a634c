// The manager's names for what links Gatrel's static library: the installed double answers, or the
// interim defaults when none is.

#include "testing/vconn_manager/vconn_manager_double.h"
#include "vconn/interim/interim_defaults.h"
#include "vconn/vconn.h"

using vconn_testing::VconnManagerDouble;

NTSTATUS Initialize_Vconn() {
  if (VconnManagerDouble* manager = VconnManagerDouble::installed()) return manager->initialize();
  return VconnInterimInitialize();
}

VOID Cleanup_Vconn() {
  if (VconnManagerDouble* manager = VconnManagerDouble::installed()) return manager->cleanup();
  VconnInterimCleanup();
}

NTSTATUS VconnCreateConnection(UCHAR protocol, const NetAddr* local, const NetAddr* remote, ULONG direction, ULONG,
                               ULONG, const ConnClientInfo* client, ULONG wait_mode, ULONG64, VConnControl* control,
                               PVOID, ULONG64* cookie, ULONG* notify_status, ThreadPoolWorkItem** async_item) {
  if (VconnManagerDouble* manager = VconnManagerDouble::installed()) {
    return manager->create_connection(protocol, local, remote, direction, client, wait_mode, control, cookie,
                                      notify_status, async_item);
  }
  return VconnInterimCreateConnection(cookie, notify_status, async_item);
}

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
  return VconnInterimGetConnectionDataInspector(inspector);
}

NTSTATUS VconnIsConnectionAllowed(const NetAddr* local, const NetAddr* remote, ULONG direction,
                                  const ConnClientInfo* client, UCHAR* allowed) {
  if (VconnManagerDouble* manager = VconnManagerDouble::installed()) {
    return manager->is_connection_allowed(local, remote, direction, client, allowed);
  }
  return VconnInterimIsConnectionAllowed(allowed);
}

NTSTATUS VconnGetConnectionInfoByAddresses(const NetAddr* local, const NetAddr* remote, ULONG* direction,
                                           ConnClientInfo info[2]) {
  if (VconnManagerDouble* manager = VconnManagerDouble::installed()) {
    return manager->info_by_addresses(local, remote, direction, info);
  }
  return VconnInterimGetConnectionInfoByAddresses(info);
}

NTSTATUS VconnHelperDispatchRequest(PVOID, VConnHelperRequest* request) {
  if (VconnManagerDouble* manager = VconnManagerDouble::installed()) return manager->helper_dispatch(request);
  return VconnInterimHelperDispatch(request);
}
