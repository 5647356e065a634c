// The terminal-session store (TSSessionsListImpl): snapshots, items and the session list of their
// weak references.
//
// Kernel mode, PASSIVE_LEVEL or APC_LEVEL. Snapshots never change once made; an item's current
// pointer is swapped under its snapshot lock; the list is changed and walked under its own lock.
// The transition lock is the monitor's (ts_session_monitor.cpp).

#include "ts_sessions_list.h"

#include <algorithm>
#include <cstring>

#include "common/log.h"
#include "common/memory.h"
#include "common/obj_list.h"
#include "km/interlocked.h"
#include "km/security.h"
#include "km/status.h"

namespace {

// Snapshots and items, from the size classes.
const VarAlloc session_alloc = {kVarAllocDefaultNonPaged, km::pool_tag("tAts"), NormalPoolPriority,
                                kVarAllocZero | kVarAllocSizeClasses};

// Snapshots have no constructor or destructor: both SIDs are copied into the snapshot's own body,
// so freeing that body through session_alloc is all their clean-up.
const ObjClass info_class = {kObjClassSignature, nullptr, nullptr, obj_free_variable, nullptr, &session_alloc};

// The allocation is zeroed (kVarAllocZero), so current, weak and self start null; only the two
// locks need setting up before create_item fills the rest.
NTSTATUS construct_item(PVOID body) {
  auto* item = static_cast<TSSessionItem*>(body);
  recursive_fastmutex_init(&item->snapshot_lock);
  recursive_waitlock_init(&item->transition_lock);
  return STATUS_SUCCESS;
}

// The weak reference is detached first, so that a walk running now can no longer turn it into a
// strong reference; then the item's reference on its current snapshot is dropped.
VOID destroy_item(PVOID body) {
  auto* item = static_cast<TSSessionItem*>(body);
  obj_weak_detach(&item->weak);
  obj_release(item->current);
}

const ObjClass item_class = {kObjClassSignature, construct_item, destroy_item,
                             obj_free_variable,  nullptr,        &session_alloc};

// The list of the items' weak references: wrapped, as a weak reference has no link of its own.
OBJ_LIST_CLASS_WRAPPED(sessions_list_class, "TSSessionMonitor.Sessions", g_RecursiveFastMutexTable);

// Only touched by InterlockedIncrement64 and never reset, so the first sequence drawn is 1 and
// each later draw is one higher.
LONG64 last_sequence = 0;
// Null before TSSessionsList_Initialize and after TSSessionsList_Release;
// TSSessionsList_ForEachItem and TSSessionsList_EntryCount check for that.
ObjList* sessions = nullptr;

// Ends a walk early with the item sought; never leaves this unit.
constexpr NTSTATUS kItemFound = static_cast<NTSTATUS>(0xE0000002);

// The lock is recursive, so TSSessionsList_GetItem can hold it while find_item walks the list,
// which takes the same lock again.
void lock_sessions() { sessions->lock_table->acquire(sessions->lock_storage); }
void unlock_sessions() { sessions->lock_table->release(sessions->lock_storage); }

// Carries the caller's callback and context through the single context pointer that
// ForEachObjListItem passes to visit_entry.
struct Walk {
  TSSessionsItemCallback callback;
  PVOID context;
};

// One list entry: the item behind the weak reference, or the entry taken off when the item is gone.
NTSTATUS visit_entry(PVOID entry, PVOID context) {
  auto* walk = static_cast<Walk*>(context);
  auto* weak = static_cast<ObjWeakRef*>(static_cast<ObjListWrapper*>(entry)->object);
  PVOID target = nullptr;
  // The item's count has fallen below 1, so its dead entry is taken off during the walk itself,
  // under the list's lock.
  if (!NT_SUCCESS(obj_weak_get_strong(weak, &target))) {
    RemoveObjListEntry(sessions, entry);
    return STATUS_SUCCESS;
  }
  // kItemFound has the error severity, so NT_SUCCESS fails on it and the walk ends, just like any
  // other negative result.
  const NTSTATUS status = walk->callback(static_cast<TSSessionItem*>(target), walk->context);
  // This strong reference lasts only for the callback; a callback that keeps the item must take a
  // reference of its own, as take_found does.
  obj_release(target);
  return status;
}

struct Search {
  ULONG session;
  const LUID* logon_id;
  TSSessionItem* found;  // referenced
};

// The reference taken here outlives visit_entry's release. Returning kItemFound ends the walk, so
// found is written at most once.
NTSTATUS take_found(TSSessionItem* item, Search* search) {
  obj_addref(item);
  search->found = item;
  return kItemFound;
}

NTSTATUS match_session(TSSessionItem* item, PVOID context) {
  auto* search = static_cast<Search*>(context);
  return item->session == search->session ? take_found(item, search) : STATUS_SUCCESS;
}

NTSTATUS match_logon_id(TSSessionItem* item, PVOID context) {
  auto* search = static_cast<Search*>(context);
  // The snapshot pointer is read under the snapshot lock, as TSSessionItem_SwapInfo can replace
  // and hand out the old one at any moment; the LUID is copied before unlocking.
  recursive_fastmutex_acquire(&item->snapshot_lock);
  const LUID recorded = item->current->logon_id;
  recursive_fastmutex_release(&item->snapshot_lock);
  const bool same = recorded.LowPart == search->logon_id->LowPart && recorded.HighPart == search->logon_id->HighPart;
  return same ? take_found(item, search) : STATUS_SUCCESS;
}

// A walk that looks for one item: success with the item referenced, or with null when none matched.
NTSTATUS find_item(TSSessionsItemCallback match, Search* search, TSSessionItem** item) {
  // found stays null when nothing matched. Any other failure of the walk, such as a missing list,
  // is returned as it is, with *item still null.
  const NTSTATUS status = TSSessionsList_ForEachItem(match, search);
  *item = search->found;
  return status == kItemFound ? STATUS_SUCCESS : status;
}

// A new item in state 0 with its weak reference and first snapshot; null on failure.
TSSessionItem* create_item(ULONG session) {
  PVOID body = nullptr;
  NTSTATUS status = obj_create_n(&item_class, sizeof(TSSessionItem), &body);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("obj_create_n", status);
    return nullptr;
  }
  auto* item = static_cast<TSSessionItem*>(body);
  item->session = session;
  status = obj_weak_create(item, &item->weak);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("obj_weak_create", status);
    // Releasing the only reference runs destroy_item, which also undoes the partly built item.
    obj_release(item);
    return nullptr;
  }
  // The first snapshot records state etsssSessionNotExists with a fresh sequence; the item owns
  // the reference written into current.
  status = TSSessionInfo_Create(session, TSSession_DrawSequence(), etsssSessionNotExists, nullptr, nullptr, nullptr,
                                &item->current);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("TSSessionInfo_Create", status);
    obj_release(item);
    return nullptr;
  }
  return item;
}

ULONG sid_length(PSID sid) { return sid != nullptr ? RtlLengthSid(sid) : 0; }

}  // namespace

ULONG64 TSSession_DrawSequence() { return static_cast<ULONG64>(InterlockedIncrement64(&last_sequence)); }

NTSTATUS TSSessionInfo_Create(ULONG session, ULONG64 sequence, ULONG state, const LUID* logon_id, PSID user_sid,
                              PSID logon_sid, TSSessionInfo** info) {
  // For example, a 12-byte user SID and a 28-byte logon SID give sids_length 40 and an object of
  // kTSSessionInfoFixedSize + 40 bytes, unless kTSSessionInfoMinimumSize is larger.
  const ULONG user_length = sid_length(user_sid);
  const ULONG logon_length = sid_length(logon_sid);
  const ULONG sids_length = user_length + logon_length;
  PVOID body = nullptr;
  const NTSTATUS status =
      obj_create_n(&info_class, std::max(kTSSessionInfoFixedSize + sids_length, kTSSessionInfoMinimumSize), &body);
  if (!NT_SUCCESS(status)) return status;
  auto* created = static_cast<TSSessionInfo*>(body);
  created->sequence = sequence;
  created->session = session;
  created->state = state;
  // Otherwise logon_id keeps the zero bytes of the zeroed allocation.
  if (state == etsssWinUserLoggedOn && logon_id != nullptr) created->logon_id = *logon_id;
  created->user_sid_length = user_length;
  created->user_sid_offset = 0;
  created->logon_sid_length = logon_length;
  // The logon SID directly follows the user SID; both offsets count from the first byte after the
  // fixed part.
  created->logon_sid_offset = user_length;
  // With no SIDs at all, sids_length is 0 and variable_size is still recorded as 4.
  created->variable_size = std::max(sids_length, 4U);
  UCHAR* sids = static_cast<UCHAR*>(body) + kTSSessionInfoFixedSize;
  if (user_length != 0) std::memcpy(sids, user_sid, user_length);
  if (logon_length != 0) std::memcpy(sids + user_length, logon_sid, logon_length);
  *info = created;
  return STATUS_SUCCESS;
}

PSID TSSessionInfo_UserSid(TSSessionInfo* info) {
  if (info->user_sid_length == 0) return nullptr;
  return reinterpret_cast<UCHAR*>(info) + kTSSessionInfoFixedSize + info->user_sid_offset;
}

NTSTATUS TSSessionItem_GetInfo(TSSessionItem* item, TSSessionInfo** info) {
  if (item == nullptr || info == nullptr) return STATUS_INVALID_PARAMETER;
  recursive_fastmutex_acquire(&item->snapshot_lock);
  TSSessionInfo* current = item->current;
  // The reference is taken before unlocking, so a concurrent swap cannot free the snapshot between
  // the read and the addref.
  obj_addref(current);
  recursive_fastmutex_release(&item->snapshot_lock);
  // *info must hold null or a reference of the caller's on entry, because it is released here.
  obj_release(*info);
  *info = current;
  return STATUS_SUCCESS;
}

TSSessionInfo* TSSessionItem_SwapInfo(TSSessionItem* item, TSSessionInfo* info) {
  recursive_fastmutex_acquire(&item->snapshot_lock);
  // No reference counts change: the caller's reference on info moves into the item, and the item's
  // reference on the replaced snapshot moves to the caller.
  TSSessionInfo* replaced = item->current;
  item->current = info;
  recursive_fastmutex_release(&item->snapshot_lock);
  return replaced;
}

NTSTATUS TSSessionsList_Initialize() { return CreateObjList(&sessions_list_class, &sessions); }

VOID TSSessionsList_Drain(VOID (*callback)(TSSessionItem* item)) {
  PVOID weak = nullptr;
  // Each pass takes one weak reference off the list until the list is empty. Items that are
  // already gone are skipped, and the weak reference is dropped either way.
  while (NT_SUCCESS(RemoveObjListItem(sessions, FALSE, &weak))) {
    PVOID target = nullptr;
    if (NT_SUCCESS(obj_weak_get_strong(static_cast<ObjWeakRef*>(weak), &target))) {
      callback(static_cast<TSSessionItem*>(target));
      obj_release(target);
    }
    obj_release_and_clear(&weak);
  }
}

VOID TSSessionsList_Release() {
  // Entries still listed are not walked here; TSSessionsList_Drain is what empties the list.
  obj_release(sessions);
  sessions = nullptr;
}

BOOLEAN TSSessionsList_Exists() { return sessions != nullptr ? TRUE : FALSE; }

NTSTATUS TSSessionsList_ForEachItem(TSSessionsItemCallback callback, PVOID context) {
  if (callback == nullptr) return STATUS_INVALID_PARAMETER;
  if (sessions == nullptr) return STATUS_INVALID_DEVICE_STATE;
  Walk walk = {callback, context};
  return ForEachObjListItem(sessions, visit_entry, &walk);
}

NTSTATUS TSSessionsList_GetItem(ULONG session, BOOLEAN create, TSSessionItem** item) {
  if (item == nullptr) return STATUS_INVALID_PARAMETER;
  *item = nullptr;
  Search search = {session, nullptr, nullptr};
  NTSTATUS status = find_item(match_session, &search, item);
  // This first search runs without holding the list's lock. Its result ends the call on failure,
  // on a found item, or when creating is not asked for.
  if (!NT_SUCCESS(status) || *item != nullptr || !create) return status;

  // The allocation happens outside the list's lock, so walks are not kept waiting on it.
  TSSessionItem* created = create_item(session);
  if (created == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  lock_sessions();
  status = find_item(match_session, &search, item);
  // A thread that listed the same session between the two searches wins: *item is then its item,
  // and created is not inserted.
  if (NT_SUCCESS(status) && *item == nullptr) {
    status = InsertObjListItem(sessions, FALSE, created->weak);
    if (NT_SUCCESS(status)) {
      // This reference is the caller's. After the release below, the caller's reference is all
      // that keeps the new item alive.
      obj_addref(created);
      *item = created;
    }
  }
  unlock_sessions();
  // The caller's reference, or nothing when another thread listed the session first.
  obj_release(created);
  return status;
}

NTSTATUS TSSessionsList_LookupByLogonId(const LUID* logon_id, TSSessionItem** item) {
  if (logon_id == nullptr || item == nullptr) return STATUS_INVALID_PARAMETER;
  // match_logon_id never reads the session field, so 0 is only a filler.
  Search search = {0, logon_id, nullptr};
  return find_item(match_logon_id, &search, item);
}

// Returns 0 before the list is made and after it is released.
LONG TSSessionsList_EntryCount() { return sessions != nullptr ? GetObjListItemsCount(sessions) : 0; }
