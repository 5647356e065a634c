// The glue between the filter core and the virtual-connection manager (module WFPVconn): both are
// started and stopped together; the connection helper component (number 6) answers request 0 with
// the core's own knowledge first; and the pre-check that decides whether a connection gets a
// virtual connection at all.
//
// Kernel mode: the start and stop at PASSIVE_LEVEL, the rest up to DISPATCH_LEVEL.
#pragma once

#include "corbel/components.h"
#include "corbel/vconn_helper.h"
#include "km/types.h"
#include "wfp/wfp_utils.h"

// Starts the manager and announces the connection helper; a failure undoes both (a helper that
// another driver registered stays as it is).
NTSTATUS Initialize_WFPVconn();
// Withdraws the connection helper when this driver announced it, empties the connection lists
// while the manager still exists, then stops the manager.
VOID Cleanup_WFPVconn();

// Announces the connection helper component (vconn/vconn.h) with WFPVConnHelperUserControlFn and
// reports it ACTIVATED; a failed report is only logged. STATUS_UNSUCCESSFUL, with the registered
// component left alone, when it is registered already. Cleanup_WFPVconn withdraws it.
NTSTATUS RegisterVConnHelperReqHandler();

// The connection helper's user-control routine (`request` is a VConnHelperRequest): request 0 is
// answered here, every other code by the manager (VconnHelperDispatchRequest).
// STATUS_INVALID_PARAMETER without a request.
NTSTATUS WFPVConnHelperUserControlFn(const ComponentDescriptor* descriptor, PVOID request);
// Request 0: the direction and client of an address pair from the connecting list, then the
// manager's virtual connections, then the endpoint owners. Succeeds when any of them knew it, else
// answers the manager's failure; STATUS_INVALID_PARAMETER without the request or an address.
NTSTATUS WFPGetConnectionInfoByAddresses(ConnInfoByAddressesRequest* request);

// The access verdict for a connection before its virtual connection exists (a connection object
// passes its `info`).
constexpr ULONG kWFPVconnAllowed = 1;
constexpr ULONG kWFPVconnRefused = 2;
// kWFPVconnAllowed or kWFPVconnRefused; a failing check allows (logged).
ULONG WFPVconnIsConnectionAllowed(const ConnectionInfo* info);
