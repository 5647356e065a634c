// The terminal-session monitor's store: the snapshots (`TSSessionInfo`), one item per session
// number, and the session list, which holds weak references to the items. An item lives while
// its session exists (its strong self-reference) or someone holds it; once it goes, its weak
// reference fails and the next walk takes it off the list.
//
// Kernel mode, PASSIVE_LEVEL or APC_LEVEL: the list's lock and the snapshot locks are recursive
// fast mutexes, and walks call back under the list's lock; the transition lock is taken at
// PASSIVE_LEVEL, never under the list's lock.
#pragma once

#include "common/objects.h"
#include "common/recursive_locks.h"
#include "corbel/ts_sessions.h"
#include "km/types.h"

// One session number's item, a reference-counted object that no new reference reaches once its
// count has fallen below 1 (it is reachable through `weak`).
struct TSSessionItem {
  ULONG session;
  TSSessionInfo* current;            // the latest snapshot, referenced; under snapshot_lock
  ObjWeakRef* weak;                  // what the session list holds; detached by the item's destructor
  TSSessionItem* self;               // the strong self-reference while the session exists; under transition_lock
  RecursiveFastMutex snapshot_lock;  // the current-snapshot pointer only, so readers never wait long
  // Makes each check-then-change sequence atomic. A wait lock, as the sequence asks for the logon
  // session's termination notification and sends its reports, both at PASSIVE_LEVEL only.
  RecursiveWaitLock transition_lock;
};

// A new value of the global sequence counter.
ULONG64 TSSession_DrawSequence();

// A snapshot of the session with one reference for the caller; the LUID is kept only for state 2,
// null SIDs take no room. On failure *info is not written.
NTSTATUS TSSessionInfo_Create(ULONG session, ULONG64 sequence, ULONG state, const LUID* logon_id, PSID user_sid,
                              PSID logon_sid, TSSessionInfo** info);
// The snapshot's user SID, or null when it records none.
PSID TSSessionInfo_UserSid(TSSessionInfo* info);

// Takes a new reference on the item's current snapshot into *info, releasing what *info held.
NTSTATUS TSSessionItem_GetInfo(TSSessionItem* item, TSSessionInfo** info);
// Swaps `info` (whose reference the item takes) in as the current snapshot and hands the replaced
// one out with the item's reference.
TSSessionInfo* TSSessionItem_SwapInfo(TSSessionItem* item, TSSessionInfo* info);

// The session list: created empty at the module's start; at its clean-up drained, the callback
// running for each live item outside the list's lock, and released.
NTSTATUS TSSessionsList_Initialize();
VOID TSSessionsList_Drain(VOID (*callback)(TSSessionItem* item));
VOID TSSessionsList_Release();
BOOLEAN TSSessionsList_Exists();

// The item of the session number, referenced. When absent and `create` is set, a new item (state
// 0, a new sequence number) is made outside the list's lock and listed after a second search under
// it, so two threads asking at once end with one item. Absent without `create`: success, null item.
NTSTATUS TSSessionsList_GetItem(ULONG session, BOOLEAN create, TSSessionItem** item);
// The first item whose current snapshot records that logon LUID, referenced; none: success and a
// null item.
NTSTATUS TSSessionsList_LookupByLogonId(const LUID* logon_id, TSSessionItem** item);

// Called for each live item, under the list's lock; a negative result ends the walk and is
// returned.
using TSSessionsItemCallback = NTSTATUS (*)(TSSessionItem* item, PVOID context);
NTSTATUS TSSessionsList_ForEachItem(TSSessionsItemCallback callback, PVOID context);

// How many weak references the list holds, those of dead items not yet taken off included.
LONG TSSessionsList_EntryCount();
