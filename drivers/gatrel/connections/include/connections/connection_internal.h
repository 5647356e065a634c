// What the files of the connection module share: the object's class record and helpers, the
// injection context, the stream handler's platform objects, the continue item and the deferred
// clean-up list.
//
// Kernel mode, up to DISPATCH_LEVEL unless said otherwise.
#pragma once

#include "common/deferred_actions.h"
#include "common/objects.h"
#include "common/thread_pool.h"
#include "connections/connection.h"
#include "km/mdl.h"
#include "km/types.h"
#include "ndis/ndis.h"
#include "wfp/stream.h"

// ---- The object

extern const ObjClass gConnObjClass;
NTSTATUS ConnObjInit(PVOID body);
// Runs when the last reference goes and once more, at PASSIVE_LEVEL, for an object whose
// destruction was deferred; every step releases and clears what it finds, so the second run only
// finishes what the first could not.
VOID ConnObjDestroy(PVOID body);

inline ConnObj* ConnObjFromControl(VConnControl* control) { return CONTAINING_RECORD(control, ConnObj, control); }

// incoming_state changes under `lock` only, and always by an atomic store, so that a
// classification may read it without the lock to see that the stream is ACTIVE (a state only
// the lock's holders leave).
inline ULONG IncomingState(const ConnObj* connection) {
  return __atomic_load_n(&connection->incoming_state, __ATOMIC_ACQUIRE);
}
inline VOID SetIncomingState(ConnObj* connection, ULONG state) {
  __atomic_store_n(&connection->incoming_state, state, __ATOMIC_RELEASE);
}

// ---- Deferred destruction

// Keeps an object whose destructor ran above PASSIVE_LEVEL with its disconnect filter still
// installed, for RunDeferredConnectionCleanup to finish at PASSIVE_LEVEL. Called by the destructor
// itself, which leaves the reference count negative so that the release does not free the object.
VOID DeferConnObjDestruction(ConnObj* connection);
// Finishes every deferred object: STATUS_INVALID_LEVEL above PASSIVE_LEVEL, else 0.
NTSTATUS RunDeferredConnectionCleanup();
// Whether nothing was parked when the last run ended (or since start).
BOOLEAN DeferredConnectionCleanupEmpty();

extern DeferredActionThread daConnectionsDefferedCleanup;
NTSTATUS Initialize_DefferedCleanupSupport();
VOID Cleanup_DefferedCleanupSupport();

// ---- The notification pump's announcements (run by ProcessConnectionNotifications only)

// CONNECTING: the pre-check (when the connection was not checked yet) and, when it allows, the
// virtual connection's creation; a failed creation refuses the connection (access_state). Ends
// with creation_finished and `tick` stamped.
NTSTATUS WFPVconnCreateConnection(ConnObj* connection);
VOID WFPVconnNotifyConnected(ConnObj* connection);
// DISCONNECTED, by disconnect_status; closes the virtual connection when there is one.
VOID WFPVconnCloseConnection(ConnObj* connection);

// ---- The stream handler's platform objects (module WfpStreamHandler)

struct WfpStreamHandler {
  HANDLE injection_handle;  // stream injection, any address family
  PNDIS_GENERIC_OBJECT generic_object;
  NDIS_HANDLE nbl_pool;  // one net buffer with each list, no context area
};
extern WfpStreamHandler gWfpStreamHandler;

NTSTATUS InitializeWfpStreamHandler(PVOID start_argument);
VOID CleanupWfpStreamHandler();

extern SystemThreadPool tpConnectionIncomingStreamActions;

// ---- Injection contexts

// One piece of inspected data on its way back into the stream; a reference-counted object
// ("twic"). A chain is linked through `next`, each element holding the next; the chain's head is
// what the platform's completion routine is given.
struct InjectCtx {
  VconnAppPacketData* packet;  // referenced
  PMDL mdl;                    // over the packet's bytes; null for an empty packet
  NET_BUFFER_LIST* nbl;        // over the MDL
  ObjWeakRef* connection;      // referenced; the object itself is never held
  CHAR volatile decrement_on_complete;  // 1 while the bytes count in queued_bytes
  LONG slot;                            // the flow context injected through (the inspection slot)
  NTSTATUS status;                      // of the injection
  ULONG64 length;
  ULONG stream_flags;
  InjectCtx* next;  // referenced
  LIST_ENTRY queue_link;  // on the connection's inject_list
  // A chain's head, while its injection call runs: the injecting thread (read by completions on
  // any thread, so only a completion on that very thread ever finds itself here) and the
  // connection its caller holds for the call.
  PVOID volatile injecting_thread;
  ConnObj* injecting_connection;
};

extern const ObjListClass gInjectListClass;

// The stream flags of a packet's flags.
ULONG StreamFlagsFromPacketFlags(ULONG packet_flags);
// The packet flags of an indication's stream flags: PUSH and NODELAY are not carried.
ULONG PacketFlagsFromStreamFlags(ULONG stream_flags);
inline ULONG StreamDirection(ULONG stream_flags) {
  return (stream_flags & FWPS_STREAM_FLAG_RECEIVE) != 0 ? kConnIncoming : kConnOutgoing;
}
inline const char* DirectionText(ULONG direction) { return direction == kConnIncoming ? "incoming" : "outgoing"; }

// A context for the packet's bytes into *context, or none (null, success) when there is nothing
// to inject: an empty packet without the disconnect flag. Any failure releases what was made.
NTSTATUS PrepareInjectCtx(ConnObj* connection, VconnAppPacketData* packet, InjectCtx** context);
// Accounts the element's bytes out of queued_bytes, once (by the first call), and resumes a
// paused incoming stream that fell to the resume threshold. Allocates nothing.
VOID OnPacketInjectionCompleted(InjectCtx* context, BOOLEAN success);
// The same for a completion of the chain whose head is `head`: one the platform makes inside the
// injecting call, on the injecting thread, accounts under the caller's reference to the connection
// instead of one taken through the weak reference (what that would find, the caller holds).
VOID OnChainElementInjectionCompleted(const InjectCtx* head, InjectCtx* context, BOOLEAN success);

// ---- Injection

NTSTATUS WFPInjectStreamDataNow(ConnObj* connection, VconnAppPacketData* packet);
NTSTATUS WFPQueueStreamData(ConnObj* connection, VconnAppPacketData* packet);
// Counts the chain's bytes, starts the incoming pause at the threshold and injects the chain.
NTSTATUS WFPExecuteInject(ConnObj* connection, InjectCtx* head);

// ---- The incoming stream's resume

// Schedules the continue item taken out of a paused object (its reference is the caller's, and
// released here).
VOID ScheduleStreamContinue(ConnObj* connection, ThreadPoolWorkItem* item);
VOID ContinueIncomingStreamWorkItem(PVOID context);
