// The virtual-connection manager as the rest of Gatrel reaches it: the life of a virtual
// connection behind each transport connection, its access verdict and user-mode notification,
// its stream data inspector, the look-ups by address and the VConnHelper component; and the
// stream-data buffer (`VconnAppPacketData`) in which data travels between the transport and the
// inspector.
//
// Kernel mode. The asynchronous wait and the start and stop at PASSIVE_LEVEL; the rest, the
// creation included (the ALE classifications announce their connections), up to DISPATCH_LEVEL.
#pragma once

#include "common/thread_pool.h"
#include "corbel/components.h"
#include "corbel/net_addr.h"
#include "km/mdl.h"
#include "km/status.h"
#include "km/types.h"
#include "vconn/transport_interface.h"

// ---- Stream-data buffers

// VconnAppPacketData.flags
constexpr ULONG kVconnPacketInbound = 0x01;
constexpr ULONG kVconnPacketExpedited = 0x02;
constexpr ULONG kVconnPacketDisconnect = 0x08;  // the sending side closed its direction
constexpr ULONG kVconnPacketPush = 0x10;        // set on data the inspector gives back
constexpr ULONG kVconnPacketAbort = 0x20;       // the connection was reset

// What the kind operation answers.
constexpr ULONG kVconnAppPacketDataKind = 3;

// The access block_at is asked for.
constexpr ULONG kVconnAccessRead = 1;
constexpr ULONG kVconnAccessWrite = 2;

struct VconnAppPacketData;

// The operations, in slot order.
struct VconnAppPacketDataOps {
  LONG (*release)(VconnAppPacketData* packet);
  LONG (*add_ref)(VconnAppPacketData* packet);
  // The bytes from `offset` on: *data = buffer + offset and *available = length - offset; at or
  // past the end *data = null and *available = 0. `access` (kVconnAccess*) is not checked.
  // Always 0.
  NTSTATUS (*block_at)(VconnAppPacketData* packet, ULONG access, ULONG64 offset, PUCHAR* data, ULONG64* available);
  // Within the capacity only the length changes; above it the buffer is replaced by one of exactly
  // `length` bytes holding the old bytes (a failed allocation keeps the old buffer and is returned).
  NTSTATUS (*set_length)(VconnAppPacketData* packet, ULONG64 length);
  ULONG64 (*length)(VconnAppPacketData* packet);
  ULONG* (*flags)(VconnAppPacketData* packet);
  ULONG (*kind)(VconnAppPacketData* packet);
};

// A reference-counted object ("tcvp").
struct VconnAppPacketData {
  const VconnAppPacketDataOps* ops;
  ULONG flags;   // kVconnPacket*
  ULONG serial;  // from a driver-wide counter
  PUCHAR data;   // a shared empty buffer while the capacity is 0
  ULONG64 length;
  ULONG64 capacity;
};

// A packet of `capacity` bytes (length = capacity; none allocated for 0), flags = kVconnPacketInbound
// when `inbound`, one reference for the caller. *packet is cleared first; STATUS_INVALID_PARAMETER
// without it; an allocation failure is returned.
NTSTATUS CreatePreallocatedVconnAppPacketData(ULONG64 capacity, UCHAR inbound, VconnAppPacketData** packet);

// The bytes [offset, offset + length) of the data an MDL chain describes: a pointer into the MDL's
// system mapping when they lie in one MDL, else copied into `buffer` (length bytes) and *data =
// buffer. *data is `buffer` until then. STATUS_INSUFFICIENT_RESOURCES when an MDL cannot be mapped,
// STATUS_NOT_FOUND when the chain ends first (`buffer` then holds what was copied);
// STATUS_INVALID_PARAMETER without `data`, for a range that wraps past 2^64, or when the bytes must
// be copied and `buffer` is null. Only the MDLs the range touches are mapped.
NTSTATUS MDLChain_GetDataBuffered(PMDL chain, ULONG64 offset, ULONG64 length, PVOID buffer, PVOID* data);

// ---- Data inspectors

// InspectData results.
constexpr ULONG kVconnInspectAccept = 0;  // the data may pass unchanged
constexpr ULONG kVconnInspectBlock = 1;   // drop it
constexpr ULONG kVconnInspectAbsorb = 2;  // the inspector keeps it and injects what it lets through
constexpr ULONG kVconnInspectNotAccepted = 3;

struct VconnObj;
struct VconnDataInspector;

// The operations, in slot order.
struct VconnDataInspectorOps {
  LONG (*release)(VconnDataInspector* inspector);
  LONG (*add_ref)(VconnDataInspector* inspector);
  NTSTATUS (*attach)(VconnDataInspector* inspector, VconnObj* vconn);
  NTSTATUS (*close)(VconnDataInspector* inspector);
  NTSTATUS (*inspect_data)(VconnDataInspector* inspector, VconnAppPacketData* packet, ULONG* result);
};

// A reference-counted object reached through its operations.
struct VconnDataInspector {
  const VconnDataInspectorOps* ops;
};

// ---- The manager

// VconnCreateConnection's wait mode.
constexpr ULONG kVconnWaitNormal = 1;
constexpr ULONG kVconnWaitSuspended = 2;

// Bits of the notification status word.
constexpr ULONG kVconnNotifyWaited = 0x02;  // the caller waited for the request's work item
constexpr ULONG kVconnNotifyQueued = 0x04;  // left to complete asynchronously
constexpr ULONG kVconnNotifyReplyAsked = 0x08;
constexpr ULONG kVconnNotifyFinished = 0x10;  // sent and, when a reply was asked, handled

// Direction words: VconnCreateConnection's and VconnIsConnectionAllowed's are 1 for an outbound
// connection, 0 for an inbound one; VconnGetConnectionInfoByAddresses answers the same.
constexpr ULONG kVconnInbound = 0;
constexpr ULONG kVconnOutbound = 1;

NTSTATUS Initialize_Vconn();
// Closes every virtual connection still open and waits for the references others hold.
VOID Cleanup_Vconn();

// Creates the virtual connection of a transport connection, which it holds through `control` (one
// reference of its own, given back by VconnCloseConnection), runs its access check and its
// new-connection notification. *cookie and *async_item are cleared first; *notify_status is
// written on every path and is never 0. A failed creation leaves *cookie 0; a later failure is
// returned with the cookie written, and the caller still closes the connection. *async_item, when
// set, is the caller's to wait for (WaitForVconnAsyncNotifyResult) and release.
NTSTATUS VconnCreateConnection(UCHAR protocol, const NetAddr* local, const NetAddr* remote, ULONG direction,
                               ULONG unused5, ULONG unused6, const ConnClientInfo* client, ULONG wait_mode,
                               ULONG64 unused9, VConnControl* control, PVOID unused11, ULONG64* cookie,
                               ULONG* notify_status, ThreadPoolWorkItem** async_item);
// Waits, alertable and at most the user-mode reply time-out, for the asynchronous notification and
// the answer it asked for; the decision is left with the connection. A null item returns at once.
VOID WaitForVconnAsyncNotifyResult(ThreadPoolWorkItem* async_item);
VOID VconnNotifyConnectionEstablished(ULONG64 cookie);
// Takes the connection's control and inspector out, closes the inspector, releases both and drops
// the owner's reference. An unknown cookie does nothing.
VOID VconnCloseConnection(ULONG64 cookie);
// The connection's inspector with a new reference: STATUS_VCONN_NO_INSPECTOR when it has none
// (UDP), the look-up's failure for an unknown cookie.
constexpr NTSTATUS STATUS_VCONN_NO_INSPECTOR = NTSTATUS_VALUE(0xC01C0007);
NTSTATUS VconnGetConnectionDataInspector(ULONG64 cookie, VconnDataInspector** inspector);

// The access check of a connection without a virtual connection: *allowed is 1 on entry and the
// rules' verdict once they were evaluated.
NTSTATUS VconnIsConnectionAllowed(const NetAddr* local, const NetAddr* remote, ULONG direction,
                                  const ConnClientInfo* client, UCHAR* allowed);
// The virtual connection of an address pair, live ones first: its direction, and its client in
// info[0] (and info[1] too for an inbound one). `info` is cleared first.
NTSTATUS VconnGetConnectionInfoByAddresses(const NetAddr* local, const NetAddr* remote, ULONG* direction,
                                           ConnClientInfo info[2]);

// ---- The VConnHelper component (number 6; its request records are Corbel's, corbel/vconn_helper.h)

constexpr ComponentDescriptor kVConnHelperComponent = {COMPONENT_VCONN_HELPER, 0, 0};

// Codes 0 to 4; any other STATUS_NOT_IMPLEMENTED, a null request or argument record
// STATUS_INVALID_PARAMETER (code 2 excepted: it frees nothing and succeeds).
NTSTATUS VconnHelperDispatchRequest(PVOID context, VConnHelperRequest* request);

// The per-entry form of the enumeration: each entry is built on the stack and counted when the
// routine answers true.
using VconnEnumEntryRoutine = BOOLEAN (*)(const VConnHelperConnEntry* entry, PVOID context);
// Enumerates the live vconns under the manager lock. Into `buffer`: at most `capacity` entries
// written (their reserved bytes left as they are), every vconn counted; without a buffer (and
// without a routine) a zeroed buffer of the general allocator for all of them (freed with code 2,
// the allocator's failure returned). *result and *written are required (STATUS_INVALID_PARAMETER)
// and zeroed first; `counted` may be null.
NTSTATUS VconnEnumConnections(VConnHelperConnEntry* buffer, ULONG64 capacity, VConnHelperConnEntry** result,
                              ULONG64* written, ULONG64* counted, VconnEnumEntryRoutine routine, PVOID context);
// Disconnects the live vconn of the cookie through its control: the look-up's failure
// (STATUS_NOT_FOUND for an unknown cookie), STATUS_NOT_IMPLEMENTED for a control without a
// disconnect, else the disconnect's status; failures are logged.
NTSTATUS VconnDisconnectByCookie(ULONG64 cookie);
// Fills the live count and, when the active configuration has an IDSConfig, its switches, its
// signature count and the driver's signature detections; fields it does not fill are left as
// they are. Always success for a record.
NTSTATUS VconnHelperStatusSnapshot(VConnHelperStatus* status);
