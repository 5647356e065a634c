// The SMB gate (module SMBSrvProxy, component 0xA): a switchable gate of ff_proxy_component.h that
// brings the SMB processors into the stream pipeline once the policy holds access rules of the
// services "SMBFolders" or "Pipes", and drops the SMB connections that were open before it came.
//
// Its handler "smb_dispatch_handler" takes the inbound connections to local port 139 or 445 from
// another host and keeps two protocol slots per stream ("tban" records): slot 0 the SMB1 processor,
// slot 1 the SMB2 processor on systems of major version 6 and later. Each chunk goes to the current
// slot; a slot whose processor fails the chunk is given up for good and the next one is tried, so
// the first chunk a processor accepts settles the protocol. A stream the gate cannot take is
// audited once (service "SMBFolders", event 2, the status as four bytes of data); each dropped
// connection is audited with event 3.
//
// Kernel mode: module steps, updates, activation and the drop at PASSIVE_LEVEL; the stream
// callbacks up to DISPATCH_LEVEL, one stream's calls serialised by the framework.
#pragma once

#include "corbel/config.h"
#include "corbel/vconn_helper.h"
#include "km/types.h"
#include "trafficflt/ff_proxy_component.h"
#include "trafficflt/ff_stream.h"

// The events of service "SMBFolders" the gate writes.
constexpr ULONG kSmbGateEventStreamFailure = 2;
constexpr ULONG kSmbGateEventDropped = 3;

// The gate (component 0xA) and its handler "smb_dispatch_handler" (order key 0x10100).
extern FFProxyComponent gSMBSrvProxy;
extern const FFStreamHandler smb_dispatch_handler;

// The protocol slots' processors, {&smb1_handler, &smb2_handler} (smb_processors.h); a test may
// put handlers of its own in their place while no stream is open.
extern const FFStreamHandler* gSmbGateSlotHandlers[2];

// Per stream: the two slots {processor or null once given up, its sub-stream context} and the
// index of the slot that receives the data (0, 1, or 2 when none is left).
struct SmbGateStreamSlot {
  const FFStreamHandler* handler;
  ULONG64 context;
};
struct SmbGateStreamCtx {
  SmbGateStreamSlot slots[2];
  ULONG64 StmHandlerNum;
};

// The module steps.
NTSTATUS Initialize_SMBSrvProxy();
VOID Cleanup_SMBSrvProxy();

// The gate's update routine: activates a loaded gate when the configuration holds access rules of
// "SMBFolders" or "Pipes". It never deactivates it.
VOID SMBClientMonConfigUpdateHandler(AuthModCfg* cfg);

// The component's activate and deactivate routine (ff_proxy_component_change_status).
NTSTATUS SMBSrvProxy_OnStatusRequest(ULONG request, const ComponentDescriptor* descriptor, PVOID reserved);

// One request to the connection helper component (6) through the registry, the use always given
// back; a missing component or routine is logged and returned.
NTSTATUS VConnExternalCall(VConnHelperRequest* request);
// Frees an enumeration that request 1 allocated.
VOID VConnExternalFreeEnumeration(VConnHelperConnEntry* entries);

// Disconnects every inbound connection to local port 139 or 445 the helper enumerates, auditing
// each disconnected one with event 3; the enumeration's failure is returned, a disconnect's or an
// audit's only logged.
NTSTATUS DropSmbConnections();

// Whether the stream is one the gate inspects: inbound, to local port 139 or 445, from a peer that
// is none of the host's addresses (loopback included), not of family 0 and not the local address.
// A failing parameter query is logged and returned.
NTSTATUS IsSMBStreamToMonitor(FFStream* stream, BOOLEAN* monitor);

// The audit of a stream the gate could not take or had to give up (event 2).
VOID SmbReportStreamFailure(FFStream* stream, NTSTATUS failure);

// The gate handler's callbacks. A connect whose combined action is 0, or whose result is a failure,
// closes the sub-streams it opened and hands out no context; its result is the last slot
// creation's.
NTSTATUS SmbOnStreamConnect(const FFStreamHandler* handler, FFStream* stream, ULONG value, ULONG* action,
                            ULONG64* context);
NTSTATUS SmbOnStreamDisconnect(const FFStreamHandler* handler, FFStream* stream, ULONG64 context);
NTSTATUS SmbOnStreamDataItem(const FFStreamHandler* handler, FFStream* stream, ULONG64 context,
                             const FFDataChunk* chunk, ULONG* action, ULONG64* bytes);
