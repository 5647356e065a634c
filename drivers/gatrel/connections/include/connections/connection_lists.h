// The two lists that follow connection objects (module ConnLists): the connecting list from the
// ALE classification of an attempt until its flow is established, then the connected list until the
// flow or its endpoint ends. Each is a plain list in insertion order (new objects at the head) and
// a hash list by address pair (hlWFPConnConnecting, hlWFPConnConnected), both under
// ConnListsLock; a linked object holds one reference owned by its list.
//
// Each object's notification pump announces its life to the virtual-connection manager once per
// step and in order: CONNECTING (the virtual connection is created), CONNECTED, DISCONNECTED.
// daConnectingFailedChecker times out attempts that never became connected.
//
// Kernel mode, up to DISPATCH_LEVEL; Cleanup_ConnLists at PASSIVE_LEVEL.
#pragma once

#include "common/recursive_locks.h"
#include "connections/connection.h"
#include "km/types.h"
#include "vconn/address_pair_key.h"
#include "wfp/wfp_utils.h"

// Guards both lists and both hash lists. Recursive: the ALE and flow-established classifications
// hold it across a whole insertion or move, calling the routines below inside.
extern RecursiveSpinLock ConnListsLock;

enum ConnListId : ULONG {
  CONN_LIST_CONNECTING = 0,
  CONN_LIST_CONNECTED = 1,
};

// An object's key: that of its address pair (AddressPairBucketKey) from its `info`.
ULONG ConnListBucketKey(const ConnectionInfo* info);
// Whether the object is the connection `key` describes: ports, protocols, families and addresses of
// both ends; the direction only when the key's flags know it, the TCP-ness only when they say it
// is filled.
BOOLEAN ConnectionMatchesInfo(const ConnObj* connection, const ConnectionInfo* key);

// ---- Finds: the object with a new reference in *connection (what the slot held is released
// first); STATUS_NOT_FOUND when none.

NTSTATUS FindConnectionInConnectingList(const ConnectionInfo* key, ConnObj** connection);
NTSTATUS FindConnectionInConnectedList(const ConnectionInfo* key, ConnObj** connection);
// By the flow context given to the platform; STATUS_INVALID_PARAMETER without `connection`.
NTSTATUS FindConnectionInConnectedListByCookie(ULONG64 flow_cookie, ConnObj** connection);

// ---- Gathering by transport endpoint

constexpr ULONG kGatheredInlineItems = 8;

// Caller-owned; starts with InitializeGatheredConnections. Grows into a "tban" array past the
// inline items.
struct GatheredConnections {
  ULONG64 count;
  ULONG64 capacity;
  ConnObj** items;
  ConnObj* inline_items[kGatheredInlineItems];
};

inline VOID InitializeGatheredConnections(GatheredConnections* gathered) {
  gathered->count = 0;
  gathered->capacity = kGatheredInlineItems;
  gathered->items = gathered->inline_items;
}

// Appends the object with a new reference; FALSE (logged) when the array cannot grow or the
// reference cannot be taken.
BOOLEAN GatherConnectionsFn(ConnObj* connection, GatheredConnections* gathered);
// Appends, under the lock, every object of the list with that endpoint handle, stopping at the
// first append that fails; TRUE when any object matched.
BOOLEAN GatherConnectionsByEndpoint(ULONG64 endpoint_handle, BOOLEAN connected_list, GatheredConnections* gathered);
// Releases every gathered reference and frees a grown array; the record is empty afterwards.
VOID FreeGatheredConnections(GatheredConnections* gathered);

// ---- Linking and unlinking

// Takes the list's reference and links the object at the head of the list and into its hash list.
// STATUS_INVALID_PARAMETER, and nothing changes, for a null object or one linked in the list already;
// the hash list's failure, and nothing changes, when it refuses the object.
NTSTATUS AddConnectionToConnectingList(ConnObj* connection);
NTSTATUS AddConnectionToConnectedList(ConnObj* connection);
// Unlinks a linked object and releases the list's reference; with `as_timeout` it is first asked
// to time out (RequestConnectionTimeout, outside the lock). An object not linked is left alone. 0.
NTSTATUS RemoveConnectionFromConnectingList(ConnObj* connection, BOOLEAN as_timeout);
// Unlinks a linked object, asks it to disconnect and releases the list's reference. 0.
NTSTATUS RemoveConnectionFromConnectedList(ConnObj* connection);

using ConnListPredicate = BOOLEAN (*)(ConnObj* connection, PVOID context);
using ConnListCallback = VOID (*)(ConnObj* connection);
// Unlinks every object the predicate accepts (all without one) under the lock, then, outside it,
// calls the callback (when given) with each in list order and releases the list's reference.
NTSTATUS RemoveConnections(ConnListId list, ConnListPredicate predicate, ConnListCallback callback, PVOID context);

// ---- Holds

// A classification of the attempt held (pended) for a late answer: the connecting checker leaves an
// object with a hold alone, and the end of each hold restarts its time-out (`tick`), so a refusal
// that arrives late still finds the attempt.
VOID BeginConnectionHold(ConnObj* connection);
VOID EndConnectionHold(ConnObj* connection);

// ---- The notification pump

// Announces whatever steps are due; returns at once when another pump of the object is running
// (that one sees the new requests).
VOID ProcessConnectionNotifications(ConnObj* connection);
// The CONNECTING announcement (the virtual connection's creation), run here unless a pump of the
// object is running already; the other requests the same way.
VOID RequestConnectionConnecting(ConnObj* connection);
// CONNECTED: the flow is established (announced after CONNECTING).
VOID RequestConnectionConnected(ConnObj* connection);
VOID RequestConnectionDisconnect(ConnObj* connection);
// A disconnect with disconnect_status STATUS_IO_TIMEOUT, announced "[NOT CONNECTED:TIMEOUT]".
VOID RequestConnectionTimeout(ConnObj* connection);

// ---- Module entries

NTSTATUS Initialize_ConnLists();
// Removes every object from both lists, announcing DISCONNECTED, then finishes the deferred
// destruction of connection objects. May run more than once.
VOID Cleanup_ConnLists();
