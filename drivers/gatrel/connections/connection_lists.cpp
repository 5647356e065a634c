// The connecting and connected lists (module ConnLists): their plain lists and hash lists under
// ConnListsLock, the finds, linking and unlinking, and the module's start and clean-up.
//
// A linked object holds one reference, the list's, shared by its plain list and its hash list (and,
// in the connected list, its index by flow cookie). An object is linked while the forward pointer
// of its plain-list link is set; unlinking clears it.
// Callbacks and releases run outside the lock, so a destructor never runs under it.
//
// Kernel mode, up to DISPATCH_LEVEL; Cleanup_ConnLists at PASSIVE_LEVEL.

#include "connections/connection_lists.h"

#include "common/hash_list.h"
#include "common/log.h"
#include "connections/connection_internal.h"
#include "km/list.h"
#include "km/status.h"
#include "support/sleep.h"

RecursiveSpinLock ConnListsLock;

namespace {

constexpr ULONG kConnListBuckets = 1024;
// Between rounds of the deferred clean-up: objects released on other threads meanwhile park there.
constexpr UINT32 kDeferredCleanupRetryMs = 100;

ULONG64 bucket_of(PVOID entry) { return ConnListBucketKey(&static_cast<ConnObj*>(entry)->info); }

// No lock and no references of their own: ConnListsLock and the list's reference cover them.
HASH_LIST(hlWFPConnConnecting, "hlWFPConnConnecting", kConnListBuckets, 0, ConnObj, connecting_hash_link, bucket_of);
HASH_LIST(hlWFPConnConnected, "hlWFPConnConnected", kConnListBuckets, 0, ConnObj, connected_hash_link, bucket_of);

struct ConnList {
  LIST_ENTRY objects;  // newest first
  HashList* by_address;
  SIZE_T link_offset;         // of the object's plain-list link
  SIZE_T gather_link_offset;  // of the link RemoveConnections collects through
  bool by_cookie;             // linked in the index by flow cookie too
};

ConnList gLists[] = {
    {{&gLists[CONN_LIST_CONNECTING].objects, &gLists[CONN_LIST_CONNECTING].objects},
     &hlWFPConnConnecting,
     offsetof(ConnObj, connecting_link),
     offsetof(ConnObj, connecting_gather_link),
     false},
    {{&gLists[CONN_LIST_CONNECTED].objects, &gLists[CONN_LIST_CONNECTED].objects},
     &hlWFPConnConnected,
     offsetof(ConnObj, connected_link),
     offsetof(ConnObj, connected_gather_link),
     true},
};

// The connected objects by flow cookie, for the stream callouts, which find their connection by
// the flow context on every classification: a bucket's chain rather than the whole plain list.
// Cookies are unique, so the object of the bucket that carries the cookie is the one a walk of the
// plain list would reach. Consecutive cookies fill consecutive buckets.
constexpr ULONG kCookieBuckets = 1024;
LIST_ENTRY gConnectedByCookie[kCookieBuckets];

// Under the lock. A bucket the module's start has not set up yet is an empty one.
LIST_ENTRY* cookie_bucket(ULONG64 flow_cookie) {
  LIST_ENTRY* bucket = &gConnectedByCookie[flow_cookie & (kCookieBuckets - 1)];
  if (bucket->Flink == nullptr) InitializeListHead(bucket);
  return bucket;
}

LIST_ENTRY* link_at(ConnObj* connection, SIZE_T offset) {
  return reinterpret_cast<LIST_ENTRY*>(reinterpret_cast<UCHAR*>(connection) + offset);
}

ConnObj* object_at(LIST_ENTRY* link, SIZE_T offset) {
  return reinterpret_cast<ConnObj*>(reinterpret_cast<UCHAR*>(link) - offset);
}

bool is_linked(ConnList& list, ConnObj* connection) { return link_at(connection, list.link_offset)->Flink != nullptr; }

// Under the lock.
VOID unlink(ConnList& list, ConnObj* connection) {
  LIST_ENTRY* link = link_at(connection, list.link_offset);
  RemoveEntryList(link);
  link->Flink = nullptr;
  link->Blink = nullptr;
  HashListRemoveEntry(list.by_address, connection);
  if (list.by_cookie) RemoveEntryList(&connection->connected_cookie_link);
}

NTSTATUS add_to(ConnList& list, ConnObj* connection) {
  if (connection == nullptr) return STATUS_INVALID_PARAMETER;
  recursive_spinlock_acquire(&ConnListsLock);
  NTSTATUS status = STATUS_SUCCESS;
  if (is_linked(list, connection)) {
    status = STATUS_INVALID_PARAMETER;  // a second link would corrupt both lists
  } else {
    // The hash list first: when it refuses the object, nothing has changed.
    status = HashListInsertHead(list.by_address, connection);
    if (NT_SUCCESS(status)) {
      obj_addref(connection);
      InsertHeadList(&list.objects, link_at(connection, list.link_offset));
      if (list.by_cookie) InsertHeadList(cookie_bucket(connection->flow_cookie), &connection->connected_cookie_link);
    }
  }
  recursive_spinlock_release(&ConnListsLock);
  return status;
}

// Unlinks a linked object under the lock: whether it was, and so whether the list's reference is
// the caller's now.
bool take_from(ConnList& list, ConnObj* connection) {
  recursive_spinlock_acquire(&ConnListsLock);
  const bool linked = is_linked(list, connection);
  if (linked) unlink(list, connection);
  recursive_spinlock_release(&ConnListsLock);
  return linked;
}

NTSTATUS match_entry(PVOID entry, PVOID key) {
  return ConnectionMatchesInfo(static_cast<ConnObj*>(entry), static_cast<const ConnectionInfo*>(key))
             ? STATUS_SUCCESS
             : STATUS_NOT_FOUND;
}

NTSTATUS find_in(ConnList& list, const ConnectionInfo* key, ConnObj** connection) {
  if (key == nullptr || connection == nullptr) return STATUS_INVALID_PARAMETER;
  recursive_spinlock_acquire(&ConnListsLock);
  PVOID entry = nullptr;
  NTSTATUS status = HashListFindEntryInBucket(list.by_address, ConnListBucketKey(key), match_entry,
                                              const_cast<ConnectionInfo*>(key), nullptr, &entry);
  if (NT_SUCCESS(status)) status = UseConnObj(static_cast<ConnObj*>(entry), connection);
  recursive_spinlock_release(&ConnListsLock);
  return status;
}

}  // namespace

NTSTATUS FindConnectionInConnectingList(const ConnectionInfo* key, ConnObj** connection) {
  return find_in(gLists[CONN_LIST_CONNECTING], key, connection);
}

NTSTATUS FindConnectionInConnectedList(const ConnectionInfo* key, ConnObj** connection) {
  return find_in(gLists[CONN_LIST_CONNECTED], key, connection);
}

NTSTATUS FindConnectionInConnectedListByCookie(ULONG64 flow_cookie, ConnObj** connection) {
  if (connection == nullptr) return STATUS_INVALID_PARAMETER;
  LIST_ENTRY* bucket = cookie_bucket(flow_cookie);
  NTSTATUS status = STATUS_NOT_FOUND;
  recursive_spinlock_acquire(&ConnListsLock);
  for (LIST_ENTRY* link = bucket->Flink; link != bucket; link = link->Flink) {
    ConnObj* candidate = CONTAINING_RECORD(link, ConnObj, connected_cookie_link);
    if (candidate->flow_cookie == flow_cookie) {
      status = UseConnObj(candidate, connection);
      break;
    }
  }
  recursive_spinlock_release(&ConnListsLock);
  return status;
}

BOOLEAN GatherConnectionsByEndpoint(ULONG64 endpoint_handle, BOOLEAN connected_list, GatheredConnections* gathered) {
  ConnList& list = gLists[connected_list ? CONN_LIST_CONNECTED : CONN_LIST_CONNECTING];
  BOOLEAN found = FALSE;
  recursive_spinlock_acquire(&ConnListsLock);
  for (LIST_ENTRY* link = list.objects.Flink; link != &list.objects; link = link->Flink) {
    ConnObj* candidate = object_at(link, list.link_offset);
    if (candidate->endpoint_handle != endpoint_handle) continue;
    found = TRUE;
    if (!GatherConnectionsFn(candidate, gathered)) break;
  }
  recursive_spinlock_release(&ConnListsLock);
  return found;
}

NTSTATUS AddConnectionToConnectingList(ConnObj* connection) { return add_to(gLists[CONN_LIST_CONNECTING], connection); }

NTSTATUS AddConnectionToConnectedList(ConnObj* connection) { return add_to(gLists[CONN_LIST_CONNECTED], connection); }

NTSTATUS RemoveConnectionFromConnectingList(ConnObj* connection, BOOLEAN as_timeout) {
  if (connection == nullptr || !take_from(gLists[CONN_LIST_CONNECTING], connection)) return STATUS_SUCCESS;
  if (as_timeout) RequestConnectionTimeout(connection);
  obj_release(connection);  // the list's reference
  return STATUS_SUCCESS;
}

NTSTATUS RemoveConnectionFromConnectedList(ConnObj* connection) {
  if (connection == nullptr || !take_from(gLists[CONN_LIST_CONNECTED], connection)) return STATUS_SUCCESS;
  RequestConnectionDisconnect(connection);
  obj_release(connection);  // the list's reference
  return STATUS_SUCCESS;
}

NTSTATUS RemoveConnections(ConnListId which, ConnListPredicate predicate, ConnListCallback callback, PVOID context) {
  if (which != CONN_LIST_CONNECTING && which != CONN_LIST_CONNECTED) return STATUS_INVALID_PARAMETER;
  ConnList& list = gLists[which];
  LIST_ENTRY collected;
  InitializeListHead(&collected);

  recursive_spinlock_acquire(&ConnListsLock);
  LIST_ENTRY* link = list.objects.Flink;
  while (link != &list.objects) {
    ConnObj* candidate = object_at(link, list.link_offset);
    link = link->Flink;  // before the unlink clears it
    if (predicate != nullptr && !predicate(candidate, context)) continue;
    unlink(list, candidate);
    InsertTailList(&collected, link_at(candidate, list.gather_link_offset));
  }
  recursive_spinlock_release(&ConnListsLock);

  while (!IsListEmpty(&collected)) {
    ConnObj* connection = object_at(RemoveHeadList(&collected), list.gather_link_offset);
    if (callback != nullptr) callback(connection);
    obj_release(connection);  // the list's reference
  }
  return STATUS_SUCCESS;
}

NTSTATUS Initialize_ConnLists() {
  for (ConnList& list : gLists) InitializeListHead(&list.objects);
  for (LIST_ENTRY& bucket : gConnectedByCookie) InitializeListHead(&bucket);
  return STATUS_SUCCESS;
}

VOID Cleanup_ConnLists() {
  NTSTATUS status = RemoveConnections(CONN_LIST_CONNECTING, nullptr, RequestConnectionDisconnect, nullptr);
  if (!NT_SUCCESS(status)) LOG_FAILED("RemoveConnections(Connecting)", status);
  status = RemoveConnections(CONN_LIST_CONNECTED, nullptr, RequestConnectionDisconnect, nullptr);
  if (!NT_SUCCESS(status)) LOG_FAILED("RemoveConnections(Connected)", status);

  while (NT_SUCCESS(RunDeferredConnectionCleanup()) && !DeferredConnectionCleanupEmpty()) {
    SleepMilliseconds(kDeferredCleanupRetryMs);
  }
}

GVI_MODULE("Initialize_ConnLists", nullptr, Initialize_ConnLists, "Cleanup_ConnLists", Cleanup_ConnLists);
