// Hash lists: buckets of doubly linked entries, the optional order list, the item kind
// "gvHashLists" that sets up the static lists, and hash-list objects made from templates.
//
// Every link and unlink goes through the kernel's checked list routines, so a corrupt neighbour
// (a stray write, an entry freed while linked) stops the system with fast-fail 3 instead of
// spreading to other entries.
//
// Kernel mode: the operations up to DISPATCH_LEVEL (lists without kHashListOwnLock at whatever
// level their owner's lock allows); set-up and clean-up at PASSIVE_LEVEL.

#include "common/hash_list.h"

#include "common/log.h"
#include "common/memory.h"
#include "common/objects.h"
#include "km/interlocked.h"
#include "km/list.h"
#include "km/rtl.h"
#include "km/status.h"

const UCHAR HASH_LIST_MARKER = 0;

namespace {

// Bucket arrays: taken while the drivers start, and a list that cannot get one fails the start,
// hence high priority; zeroed like every list head before it is made empty.
const VarAlloc kBucketArrays = {kVarAllocDefaultNonPaged, km::pool_tag("thli"), HighPoolPriority, kVarAllocZero};

// Hash-list objects: the 16-byte object header and a HashList.
FixedAlloc gHashListObjects = {NonPagedPool, sizeof(ObjHeader) + sizeof(HashList), km::pool_tag("thlo"), 0};

PLIST_ENTRY bucket_link(const HashList* list, PVOID entry) {
  return reinterpret_cast<PLIST_ENTRY>(static_cast<UCHAR*>(entry) + list->link_offset);
}

PLIST_ENTRY order_link(const HashList* list, PVOID entry) { return bucket_link(list, entry) + 1; }

PVOID entry_of_bucket_link(const HashList* list, PLIST_ENTRY link) {
  return reinterpret_cast<UCHAR*>(link) - list->link_offset;
}

PVOID entry_of_order_link(const HashList* list, PLIST_ENTRY link) { return entry_of_bucket_link(list, link - 1); }

// Read without the lock by HashListRemoveEntry's first test, while another thread may unlink.
bool is_linked(const LIST_ENTRY* link) {
  return ReadPointerNoFence(reinterpret_cast<PVOID const volatile*>(&link->Flink)) != nullptr;
}

VOID unlink(PLIST_ENTRY link) {
  RemoveEntryList(link);
  WritePointerNoFence(reinterpret_cast<PVOID volatile*>(&link->Flink), nullptr);
  link->Blink = nullptr;
}

bool holds_references(const HashList* list) { return (list->flags & kHashListReferences) != 0; }
bool keeps_order(const HashList* list) { return (list->flags & kHashListOrderList) != 0; }

VOID lock_internal(HashList* list) { recursive_spinlock_acquire(&list->internal_lock); }
VOID unlock_internal(HashList* list) { recursive_spinlock_release(&list->internal_lock); }
// The owner of a list without a lock of its own serialises access itself.
VOID lock_nothing(HashList*) {}

// Visits the entries of one chain from `first` up to its head. The next link is read before the
// visit, so the visit may unlink the entry it is given. True when the visit asked to stop.
template <typename Visit>
bool walk_chain(const HashList* list, PLIST_ENTRY head, PLIST_ENTRY first,
                PVOID (*entry_of)(const HashList*, PLIST_ENTRY), Visit& visit) {
  for (PLIST_ENTRY link = first; link != head;) {
    PLIST_ENTRY next = link->Flink;
    if (visit(entry_of(list, link))) return true;
    link = next;
  }
  return false;
}

// The bucket of a start-after entry, or bucket_count when the walk cannot resume after it: an
// unlinked entry has no successor to go on from.
ULONG64 resume_bucket(const HashList* list, PVOID start_after) {
  if (!is_linked(bucket_link(list, start_after))) return list->bucket_count;
  ULONG64 bucket = list->hash(start_after);
  return bucket < list->bucket_count ? bucket : list->bucket_count;
}

// Buckets [first_bucket, end_bucket), resuming after `start_after` (in first_bucket) when given.
template <typename Visit>
VOID walk_buckets(const HashList* list, ULONG64 first_bucket, ULONG64 end_bucket, PVOID start_after, Visit& visit) {
  PLIST_ENTRY resume = start_after != nullptr ? bucket_link(list, start_after)->Flink : nullptr;
  for (ULONG64 bucket = first_bucket; bucket < end_bucket; ++bucket) {
    PLIST_ENTRY head = &list->buckets[bucket];
    PLIST_ENTRY first = resume != nullptr ? resume : head->Flink;
    resume = nullptr;
    if (walk_chain(list, head, first, entry_of_bucket_link, visit)) return;
  }
}

// The walk of hash_list_for_each_item and HashListFindEntry, under the caller's hold of the lock.
template <typename Visit>
NTSTATUS walk_list(HashList* list, PVOID start_after, Visit& visit) {
  if (keeps_order(list)) {
    PLIST_ENTRY first = list->order.Flink;
    if (start_after != nullptr) {
      PLIST_ENTRY link = order_link(list, start_after);
      if (!is_linked(link)) return STATUS_INVALID_PARAMETER;
      first = link->Flink;
    }
    walk_chain(list, &list->order, first, entry_of_order_link, visit);
    return STATUS_SUCCESS;
  }
  ULONG64 first_bucket = 0;
  if (start_after != nullptr) {
    first_bucket = resume_bucket(list, start_after);
    if (first_bucket == list->bucket_count) return STATUS_INVALID_PARAMETER;
  }
  walk_buckets(list, first_bucket, list->bucket_count, start_after, visit);
  return STATUS_SUCCESS;
}

// The walk of one bucket. A start-after entry must lie in that very bucket: resuming from an entry
// of another bucket would run into that bucket's head and take it for an entry.
template <typename Visit>
NTSTATUS walk_one_bucket(HashList* list, ULONG64 bucket, PVOID start_after, Visit& visit) {
  if (bucket >= list->bucket_count) return STATUS_INVALID_PARAMETER;
  if (start_after != nullptr && resume_bucket(list, start_after) != bucket) return STATUS_INVALID_PARAMETER;
  walk_buckets(list, bucket, bucket + 1, start_after, visit);
  return STATUS_SUCCESS;
}

// for_each: under the lock, stopping at the first negative callback result, which with the last
// result is what the walk returns.
template <typename Walk>
NTSTATUS for_each(HashList* list, HashListCallback callback, PVOID context, Walk walk) {
  if (list == nullptr || callback == nullptr) return STATUS_INVALID_PARAMETER;
  NTSTATUS result = STATUS_SUCCESS;
  auto visit = [&](PVOID entry) {
    result = callback(entry, context);
    return !NT_SUCCESS(result);
  };
  list->lock(list);
  NTSTATUS walked = walk(visit);
  list->unlock(list);
  return NT_SUCCESS(walked) ? result : walked;
}

// find: a walk whose visit asks the match routine, stopping at the entry sought (taking the
// caller's reference while the lock still keeps the entry linked) or at any status but NOT_FOUND.
template <typename Walk>
NTSTATUS find(HashList* list, HashListMatchRoutine match, PVOID key, PVOID* entry, Walk walk) {
  if (entry == nullptr) return STATUS_INVALID_PARAMETER;
  *entry = nullptr;
  if (list == nullptr || match == nullptr) return STATUS_INVALID_PARAMETER;
  NTSTATUS stopped = STATUS_NOT_FOUND;
  PVOID found = nullptr;
  auto visit = [&](PVOID candidate) {
    NTSTATUS status = match(candidate, key);
    if (status == STATUS_NOT_FOUND) return false;
    if (status == STATUS_SUCCESS) {
      if (holds_references(list)) obj_addref(candidate);
      found = candidate;
    }
    stopped = status;
    return true;
  };
  list->lock(list);
  NTSTATUS walked = walk(visit);
  list->unlock(list);
  if (!NT_SUCCESS(walked)) return walked;
  if (found == nullptr) return stopped;
  *entry = found;
  return STATUS_SUCCESS;
}

NTSTATUS init_hash_list_item(PVOID item) { return HashListInitialize(static_cast<HashList*>(item)); }

VOID cleanup_hash_list_item(PVOID item, GvItemKind*) { HashListCleanup(static_cast<HashList*>(item)); }

VOID destroy_hash_list_object(PVOID body) { HashListCleanup(static_cast<HashList*>(body)); }

const ObjClass kHashListClass = {kObjClassSignature, nullptr,           destroy_hash_list_object,
                                 obj_free_fixed,     &gHashListObjects, nullptr};

}  // namespace

GvItemKind gvHashLists = {"gvHashLists", &HASH_LIST_MARKER, init_hash_list_item, cleanup_hash_list_item, 0, 0};
GVI_ITEM_KIND(gvHashLists);
GVI_FIXED_ALLOC("thlo", gHashListObjects);

NTSTATUS HashListInitialize(HashList* list) {
  if (list == nullptr) return STATUS_INVALID_PARAMETER;
  if ((list->flags & kHashListOwnLock) != 0) {
    RtlZeroMemory(&list->internal_lock, sizeof list->internal_lock);
    list->lock = lock_internal;
    list->unlock = unlock_internal;
  } else {
    list->lock = lock_nothing;
    list->unlock = lock_nothing;
  }

  // Any array above the allocator's limit fails there; this only keeps the size from wrapping.
  if (list->bucket_count > kVarAllocLimit / sizeof(LIST_ENTRY)) return STATUS_INSUFFICIENT_RESOURCES;
  PVOID buckets;
  NTSTATUS status = mem_alloc_n(&kBucketArrays, list->bucket_count * sizeof(LIST_ENTRY), &buckets);
  if (!NT_SUCCESS(status)) return status;
  list->buckets = static_cast<LIST_ENTRY*>(buckets);

  list->count = 0;
  if (keeps_order(list)) {
    InitializeListHead(&list->order);
  } else {
    list->order = {nullptr, nullptr};
  }
  for (ULONG64 bucket = 0; bucket < list->bucket_count; ++bucket) InitializeListHead(&list->buckets[bucket]);
  return STATUS_SUCCESS;
}

VOID HashListCleanup(HashList* list) {
  if (list == nullptr) return;
  LONG remembered = ReadNoFence(&list->count);
  if (list->buckets != nullptr) {
    HashListRemoveAll(list);
    mem_free_n(&kBucketArrays, list->buckets);
    list->buckets = nullptr;
  }
  if (remembered != 0) {
    LOG_DBG("Removed %d of %d items from hashlist %s", remembered - ReadNoFence(&list->count), remembered,
            list->name != nullptr ? list->name : "");
  }
}

NTSTATUS HashListCreateFromTemplate(const HashList* list_template, HashList** list) {
  if (list == nullptr) return STATUS_INVALID_PARAMETER;
  *list = nullptr;
  if (list_template == nullptr) return STATUS_INVALID_PARAMETER;

  PVOID body;
  NTSTATUS status = obj_create(&kHashListClass, &body);
  if (!NT_SUCCESS(status)) return status;
  auto* copy = static_cast<HashList*>(body);
  RtlCopyMemory(copy, list_template, sizeof(HashList));
  // The copy owns nothing yet, even when the template was a list in use: a failed set-up must not
  // let the destructor empty and free the template's buckets.
  copy->buckets = nullptr;
  copy->count = 0;
  status = HashListInitialize(copy);
  PVOID handed_out = nullptr;
  if (NT_SUCCESS(status)) status = objex_assign(body, &handed_out);
  // Without a reference handed out this destroys the object, and its destructor undoes the set-up.
  obj_release(body);
  *list = static_cast<HashList*>(handed_out);
  return status;
}

NTSTATUS HashListInsertHead(HashList* list, PVOID entry) {
  if (list == nullptr || entry == nullptr) return STATUS_INVALID_PARAMETER;
  // The index is checked before anything is taken: a hash routine that overshoots would make the
  // list write past its bucket array.
  ULONG64 bucket = list->hash(entry);
  if (bucket >= list->bucket_count) return STATUS_INVALID_PARAMETER;
  if (holds_references(list)) obj_addref(entry);

  list->lock(list);
  InsertHeadList(&list->buckets[bucket], bucket_link(list, entry));
  if (keeps_order(list)) InsertHeadList(&list->order, order_link(list, entry));
  InterlockedIncrement(&list->count);
  list->unlock(list);
  return STATUS_SUCCESS;
}

NTSTATUS HashListRemoveEntry(HashList* list, PVOID entry) {
  if (list == nullptr || entry == nullptr) return STATUS_INVALID_PARAMETER;
  PLIST_ENTRY link = bucket_link(list, entry);
  if (!is_linked(link)) return STATUS_INVALID_PARAMETER;

  list->lock(list);
  // Another thread may have unlinked it since the first look.
  if (!is_linked(link)) {
    list->unlock(list);
    return STATUS_INVALID_PARAMETER;
  }
  unlink(link);
  if (keeps_order(list)) {
    PLIST_ENTRY order = order_link(list, entry);
    if (is_linked(order)) unlink(order);
  }
  InterlockedDecrement(&list->count);
  list->unlock(list);

  // After the lock: the last reference runs the entry's destructor.
  if (holds_references(list)) obj_release(entry);
  return STATUS_SUCCESS;
}

NTSTATUS HashListPopEntry(HashList* list, PVOID* entry, BOOLEAN first) {
  if (entry == nullptr) return STATUS_INVALID_PARAMETER;
  *entry = nullptr;
  if (list == nullptr) return STATUS_INVALID_PARAMETER;

  list->lock(list);
  PVOID found = nullptr;
  if (keeps_order(list)) {
    if (!IsListEmpty(&list->order)) found = entry_of_order_link(list, first ? list->order.Flink : list->order.Blink);
  } else if (first) {
    for (ULONG64 bucket = 0; bucket < list->bucket_count && found == nullptr; ++bucket) {
      if (!IsListEmpty(&list->buckets[bucket])) found = entry_of_bucket_link(list, list->buckets[bucket].Flink);
    }
  } else {
    for (ULONG64 bucket = list->bucket_count; bucket > 0 && found == nullptr; --bucket) {
      if (!IsListEmpty(&list->buckets[bucket - 1])) found = entry_of_bucket_link(list, list->buckets[bucket - 1].Blink);
    }
  }
  if (found == nullptr) {
    list->unlock(list);
    return STATUS_NOT_FOUND;
  }

  // The caller's reference first: the removal drops the list's own.
  if (holds_references(list)) obj_addref(found);
  *entry = found;
  HashListRemoveEntry(list, found);
  list->unlock(list);
  return STATUS_SUCCESS;
}

VOID HashListRemoveAll(HashList* list) {
  PVOID entry;
  while (NT_SUCCESS(HashListPopEntry(list, &entry, TRUE))) {
    if (holds_references(list)) obj_release(entry);
  }
}

NTSTATUS hash_list_for_each_item(HashList* list, HashListCallback callback, PVOID context, PVOID start_after) {
  return for_each(list, callback, context, [&](auto& visit) { return walk_list(list, start_after, visit); });
}

NTSTATUS hash_list_for_each_item_in_bucket(HashList* list, ULONG64 bucket, HashListCallback callback, PVOID context,
                                           PVOID start_after) {
  return for_each(list, callback, context,
                  [&](auto& visit) { return walk_one_bucket(list, bucket, start_after, visit); });
}

NTSTATUS HashListFindEntry(HashList* list, HashListMatchRoutine match, PVOID key, PVOID start_after, PVOID* entry) {
  return find(list, match, key, entry, [&](auto& visit) { return walk_list(list, start_after, visit); });
}

NTSTATUS HashListFindEntryInBucket(HashList* list, ULONG64 bucket, HashListMatchRoutine match, PVOID key,
                                   PVOID start_after, PVOID* entry) {
  return find(list, match, key, entry, [&](auto& visit) { return walk_one_bucket(list, bucket, start_after, visit); });
}
