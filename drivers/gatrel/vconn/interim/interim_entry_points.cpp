// The manager's names in the shipped library, answered by the interim defaults. Tests link the
// doubles of testing/vconn_manager under these names instead.

#include "vconn/interim/interim_defaults.h"
#include "vconn/vconn.h"

NTSTATUS Initialize_Vconn() { return VconnInterimInitialize(); }

VOID Cleanup_Vconn() { VconnInterimCleanup(); }

NTSTATUS VconnCreateConnection(UCHAR, const NetAddr*, const NetAddr*, ULONG, ULONG, ULONG, const ConnClientInfo*, ULONG,
                               ULONG64, VConnControl*, PVOID, ULONG64* cookie, ULONG* notify_status,
                               ThreadPoolWorkItem** async_item) {
  return VconnInterimCreateConnection(cookie, notify_status, async_item);
}

// No asynchronous object is ever handed out.
VOID WaitForVconnAsyncNotifyResult(ThreadPoolWorkItem*) {}

VOID VconnNotifyConnectionEstablished(ULONG64) {}

VOID VconnCloseConnection(ULONG64) {}

NTSTATUS VconnGetConnectionDataInspector(ULONG64, VconnDataInspector** inspector) {
  return VconnInterimGetConnectionDataInspector(inspector);
}

NTSTATUS VconnIsConnectionAllowed(const NetAddr*, const NetAddr*, ULONG, const ConnClientInfo*, UCHAR* allowed) {
  return VconnInterimIsConnectionAllowed(allowed);
}

NTSTATUS VconnGetConnectionInfoByAddresses(const NetAddr*, const NetAddr*, ULONG*, ConnClientInfo info[2]) {
  return VconnInterimGetConnectionInfoByAddresses(info);
}

NTSTATUS VconnHelperDispatchRequest(PVOID, VConnHelperRequest* request) { return VconnInterimHelperDispatch(request); }
