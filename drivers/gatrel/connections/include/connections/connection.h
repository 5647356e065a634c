// Connection objects: one reference-counted `ConnObj` for every TCP or UDP connection the ALE
// callouts see, from the first classification of the attempt until its flow is gone. It carries
// the connection's description and client, its places in the connection lists and the state of
// their notification pump, the cookie of its virtual connection, the flow contexts that tie it to
// the platform's flows, its disconnect filter, and the injection of inspected stream data back
// into the stream, with flow control for the incoming direction.
//
// Kernel mode. Creation, the client queries and the deferred clean-up at PASSIVE_LEVEL; the rest
// up to DISPATCH_LEVEL.
#pragma once

#include <atomic>

#include "common/obj_list.h"
#include "common/objects.h"
#include "common/recursive_locks.h"
#include "common/thread_pool.h"
#include "km/types.h"
#include "vconn/transport_interface.h"
#include "vconn/vconn.h"
#include "wfp/classify_records.h"
#include "wfp/wfp_utils.h"

// ConnObj.ale_kind: which classification created the object (and so which disconnect callout its
// filter uses); any other value means no disconnect filter is ever installed.
constexpr ULONG kConnAleConnect = 0;
constexpr ULONG kConnAleRecvAccept = 1;

// ConnObj.access_state
constexpr ULONG kConnAccessUnchecked = 0;
constexpr ULONG kConnAccessAllowed = 1;
constexpr ULONG kConnAccessRefused = 2;  // refused or disconnected

// The flow-context slots.
constexpr ULONG kConnStreamSlot = 0;            // the stream callout's
constexpr ULONG kConnStreamInspectionSlot = 1;  // the stream-inspection callout's

// ConnObj.queued_bytes indexes.
constexpr ULONG kConnOutgoing = 0;
constexpr ULONG kConnIncoming = 1;

enum IncomingStreamState : ULONG {
  INCOMING_STREAM_ACTIVE = 0,
  INCOMING_STREAM_SWITCHING_TO_ACTIVE = 1,
  INCOMING_STREAM_SWITCHING_TO_PAUSED = 2,
  INCOMING_STREAM_PAUSED = 3,
};

// ConnObj.disconnect_filter_id while an installation adds the filter: no filter id has it.
constexpr LONG64 kDisconnectFilterClaimed = -1;

constexpr ULONG kIncomingPauseThreshold = 0x200000;
constexpr ULONG kIncomingResumeThreshold = 0x80000;

struct ConnFlowContext {
  LONG associated;  // 0 or 1, changed only by compare-exchange
  ULONG64 flow_id;
  USHORT layer_id;
  ULONG callout_id;
};

struct ConnObj {
  ConnectionInfo info;  // the description given at creation; its flags word is not copied (0)
  ConnClientInfo client;
  ULONG ale_kind;  // kConnAle*

  // The connection lists' links.
  LIST_ENTRY connecting_link;
  LIST_ENTRY connecting_gather_link;
  LIST_ENTRY connecting_hash_link;
  LIST_ENTRY connected_link;
  LIST_ENTRY connected_gather_link;
  LIST_ENTRY connected_hash_link;
  LIST_ENTRY connected_cookie_link;  // in the connected objects' index by flow cookie

  ULONG64 endpoint_handle;           // of the classification that created the object
  ULONG64 tick;                      // at creation, then at the end of the CONNECTING announcement
  ULONG64 flow_cookie;               // serial number, the flow-context value given to the platform
  ULONG vconn_kind;                  // kVconnWait*
  ULONG vconn_flags;                 // the notification status word of the virtual connection's creation
  ThreadPoolWorkItem* vconn_notify;  // the creation's asynchronous notification, or null

  // The notification pump's state.
  RecursiveSpinLock pump_lock;
  UCHAR pump_busy;
  UCHAR connecting_announced;
  UCHAR creation_finished;
  UCHAR connected_announced;
  UCHAR disconnected_announced;
  UCHAR connecting_requested;
  UCHAR connected_requested;
  UCHAR disconnect_requested;
  NTSTATUS disconnect_status;

  ULONG access_state;           // kConnAccess*
  volatile LONG64 conn_cookie;  // the virtual connection's; exchanged with 0 by whoever closes it
  VConnControl control;
  ConnFlowContext flow_contexts[2];  // kConnStreamSlot, kConnStreamInspectionSlot
  std::atomic<UCHAR> disconnect_marked;
  // 0 when none; claimed (kDisconnectFilterClaimed) by compare-exchange before the filter is added,
  // then its id; read and written atomically until the last reference goes.
  ULONG64 disconnect_filter_id;
  volatile LONG inspections_in_progress;
  volatile LONG held_classifications;  // classifications pended and not yet completed

  ObjList* inject_list;          // InjectCtx items waiting for WFPExecuteDeferredInjects
  volatile LONG inject_flushes;  // flushes asked for; the one that raised it from 0 runs them all
  ObjWeakRef* weak;              // what injection contexts hold instead of the object

  RecursiveSpinLock lock;             // guards queued_bytes, incoming_state and continue_item
  LONG queued_bytes[2];               // handed to the platform for injection and not completed
  ULONG incoming_state;               // IncomingStreamState, stored atomically (SetIncomingState)
  ThreadPoolWorkItem* continue_item;  // preallocated by the classification that pauses the stream
  ULONG pause_threshold;
  ULONG resume_threshold;

  LIST_ENTRY deferred_cleanup_link;
};

// The continue item's context.
struct ContinueStreamCtx {
  ConnObj* connection;  // a reference taken when the item is scheduled
  ULONG stream_flags;   // of the classification that paused the stream
};

// ---- Objects

// A new object with the description (all of it but its flags word) and, when given, the client;
// the creator's reference into *connection (cleared first). STATUS_INVALID_PARAMETER without info
// or out pointer. Runs the deferred clean-up first.
NTSTATUS CreateConnection(const ConnectionInfo* info, const ConnClientInfo* client, ConnObj** connection);
// Stores the object in *slot with a new reference, releasing what the slot held.
NTSTATUS UseConnObj(ConnObj* connection, ConnObj** slot);

// ---- Clients

NTSTATUS FillProcessNetClientInfo(ULONG pid, ConnClientInfo* client);
// From the classification's process id; STATUS_NOT_FOUND (record zeroed) when it carries none.
NTSTATUS FillClientInfo(const FWPS_INCOMING_METADATA_VALUES0* metadata, ConnClientInfo* client);

// ---- Flow contexts

// STATUS_UNSUCCESSFUL, without a platform call, when the slot is associated already.
NTSTATUS AssociateConnectionFlowContext(ConnObj* connection, ULONG slot, ULONG64 flow_id, USHORT layer_id,
                                        ULONG callout_id);
// Removes the slot's context from the platform; success too when the platform no longer has it.
NTSTATUS DisassociateConnectionFlowContext(ConnObj* connection, ULONG slot);
// For the flow-delete routines, where the platform has dropped the context already.
NTSTATUS ConnectionFlowContextRemoved(ConnObj* connection, ULONG slot);

// ---- Stream injection

// The connection's VConnControl inject operation: queued with the driver setting
// UseWFPStreamBufferedInspectionCode on, injected at once otherwise.
NTSTATUS VConnControlInjectData(VConnControl* control, VconnAppPacketData* packet, ULONG64 reserved);
// Injects what was queued, coalescing items of equal stream flags into one injection each.
NTSTATUS WFPExecuteDeferredInjects(ConnObj* connection);

// ---- Incoming pause

// The continue item of a classification that pauses the incoming stream (it answers DEFER and
// stores the item in continue_item under `lock`): when an injection completion later finds the
// incoming queue drained to resume_threshold, the item runs on tpConnectionIncomingStreamActions
// and continues the stream with `stream_flags`, the pausing classification's. It runs on the
// current processor when the pool has a thread there, else on any. One reference for the caller;
// allocated here so that completions never allocate.
NTSTATUS AllocateContinueStreamWorkItem(ULONG stream_flags, ThreadPoolWorkItem** item);

// ---- Disconnection

// Marks the connection refused (access_state) and disconnected (disconnect_marked), which its
// next stream inspection drops, and installs its disconnect filter (force_disconnect_layers.h)
// unless it has one or a stream inspection of it runs: at once at PASSIVE_LEVEL (0), else queued
// on tpSceduledDisconnect (STATUS_PENDING; the queue's or the item's failure is returned).
NTSTATUS WFPForceConnectionDisconnect(ConnObj* connection);
