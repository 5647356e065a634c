// What Gatrel answers for the virtual-connection manager until the manager is built: every
// connection is allowed, nothing is told to user mode, no connection has an inspector, none is
// known by its addresses and no request of the connection helper is served. The shipped library
// reaches these through the manager's own names (interim_entry_points.cpp); the test doubles answer
// with them while no double is installed.
//
// Kernel mode, up to DISPATCH_LEVEL.
#pragma once

#include "vconn/vconn.h"

NTSTATUS VconnInterimInitialize();
VOID VconnInterimCleanup();
// Allows the connection: a new non-zero cookie, status word kVconnNotifyFinished, no asynchronous
// object, and no reference on `control` (so closing gives nothing back).
NTSTATUS VconnInterimCreateConnection(ULONG64* cookie, ULONG* notify_status, ThreadPoolWorkItem** async_item);
// STATUS_VCONN_NO_INSPECTOR (*inspector cleared); STATUS_INVALID_PARAMETER without `inspector`.
NTSTATUS VconnInterimGetConnectionDataInspector(VconnDataInspector** inspector);
// *allowed = 1; STATUS_INVALID_PARAMETER without `allowed`.
NTSTATUS VconnInterimIsConnectionAllowed(UCHAR* allowed);
// STATUS_NOT_FOUND, `info` cleared.
NTSTATUS VconnInterimGetConnectionInfoByAddresses(ConnClientInfo info[2]);
// STATUS_NOT_IMPLEMENTED for every code: none of the manager's requests is served yet (request 0
// reaches it only after the filter core's own sources). STATUS_INVALID_PARAMETER without a request.
NTSTATUS VconnInterimHelperDispatch(const VConnHelperRequest* request);
