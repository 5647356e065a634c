// Object lists: the list object ("tbol"), the wrapper items of wrapped classes, the list routines
// and the kind "gvObjListClasses".
//
// Kernel mode: up to DISPATCH_LEVEL with the recursive spin lock, up to APC_LEVEL with the
// recursive fast mutex, wherever the owner's own lock allows for lists without a lock.

#include "common/obj_list.h"

#include "km/interlocked.h"
#include "km/list.h"
#include "km/status.h"
#include "linked_entries.h"

const UCHAR OBJ_LIST_CLASS_MARKER = 0;

namespace {

FixedAlloc list_blocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(ObjList), km::pool_tag("tbol"), 0};

VOID destroy_list(PVOID body) {
  auto* list = static_cast<ObjList*>(body);
  RemoveAllObjListItems(list);
  list->lock_table->cleanup(list->lock_storage);
}

const ObjClass list_class_record = {kObjClassSignature, nullptr, destroy_list, obj_free_fixed, &list_blocks, nullptr};

// A wrapper starts unlinked and empty, so that releasing one whose object could not be
// referenced releases nothing.
NTSTATUS construct_wrapper(PVOID body) {
  *static_cast<ObjListWrapper*>(body) = {};
  return STATUS_SUCCESS;
}

VOID destroy_wrapper(PVOID body) { obj_release(static_cast<ObjListWrapper*>(body)->object); }

VOID lock_list(ObjList* list) { list->lock_table->acquire(list->lock_storage); }
VOID unlock_list(ObjList* list) { list->lock_table->release(list->lock_storage); }

bool is_wrapped(const ObjList* list) { return list->list_class->wrapped == 1; }

PLIST_ENTRY link_of(const ObjList* list, PVOID item) {
  if (is_wrapped(list)) return &static_cast<ObjListWrapper*>(item)->link;
  return reinterpret_cast<PLIST_ENTRY>(static_cast<UCHAR*>(item) + list->list_class->link_offset);
}

PVOID item_of(const ObjList* list, PLIST_ENTRY link) {
  if (is_wrapped(list)) return CONTAINING_RECORD(link, ObjListWrapper, link);
  return reinterpret_cast<UCHAR*>(link) - list->list_class->link_offset;
}

PVOID object_of(const ObjList* list, PVOID item) {
  return is_wrapped(list) ? static_cast<ObjListWrapper*>(item)->object : item;
}

VOID count_added(ObjList* list) { InterlockedIncrement(&list->count); }
VOID count_removed(ObjList* list) { InterlockedDecrement(&list->count); }

// What a list holds on behalf of an object: a wrapper holding a new reference on it, or for an
// embedded link a new reference on the object itself.
NTSTATUS make_item(ObjList* list, PVOID object, PVOID* item) {
  if (is_wrapped(list)) {
    PVOID wrapper;
    NTSTATUS status = obj_create(list->list_class->wrapper_class, &wrapper);
    if (!NT_SUCCESS(status)) return status;
    status = objex_assign(object, &static_cast<ObjListWrapper*>(wrapper)->object);
    if (!NT_SUCCESS(status)) {
      obj_release(wrapper);
      return status;
    }
    *item = wrapper;
    return STATUS_SUCCESS;
  }
  if (object == nullptr) return STATUS_INVALID_PARAMETER;
  if (obj_addref(object) < 2) return STATUS_UNSUCCESSFUL;
  *item = object;
  return STATUS_SUCCESS;
}

// Lists the item in front of `before` (the head itself: at the tail), or right after the head.
NTSTATUS insert_item(ObjList* list, PVOID object, bool after_head, PLIST_ENTRY before) {
  PVOID item = nullptr;
  NTSTATUS status = make_item(list, object, &item);
  if (!NT_SUCCESS(status)) return status;
  PLIST_ENTRY link = link_of(list, item);
  lock_list(list);
  if (entry_is_linked(link)) {
    status = STATUS_OBJECT_NAME_EXISTS;
  } else {
    if (after_head) {
      InsertHeadList(&list->items, link);
    } else {
      InsertTailList(before, link);  // the tail of the ring that `before` heads is right in front of it
    }
    count_added(list);
  }
  unlock_list(list);
  if (status != STATUS_SUCCESS) obj_release(item);
  return status;
}

// Under the lock: takes the item off the list when it is listed; the caller releases it after
// the lock.
bool unlink_item(ObjList* list, PVOID item) {
  PLIST_ENTRY link = link_of(list, item);
  if (!entry_is_linked(link)) return false;
  unlink_entry(link);
  count_removed(list);
  return true;
}

}  // namespace

GvItemKind gvObjListClasses = {"gvObjListClasses", &OBJ_LIST_CLASS_MARKER, nullptr, nullptr, 0, 0};
GVI_ITEM_KIND(gvObjListClasses);
GVI_FIXED_ALLOC("tbol", list_blocks);

const ObjClass gObjListWrapperClass = {kObjClassSignature, construct_wrapper,     destroy_wrapper,
                                       obj_free_fixed,     &gObjListWrapperAlloc, nullptr};

NTSTATUS CreateObjList(const ObjListClass* list_class, ObjList** list) {
  if (list_class == nullptr || list == nullptr) return STATUS_INVALID_PARAMETER;
  PVOID body;
  NTSTATUS status = obj_create(&list_class_record, &body);
  if (!NT_SUCCESS(status)) return status;
  auto* new_list = static_cast<ObjList*>(body);
  new_list->list_class = list_class;
  new_list->lock_table = list_class->lock_table;
  InitializeListHead(&new_list->items);
  new_list->count = 0;
  new_list->lock_table->initialize(new_list->lock_storage);
  PVOID handed_out;
  status = objex_assign(new_list, &handed_out);
  *list = static_cast<ObjList*>(handed_out);
  obj_release(new_list);  // the creation reference: the caller's is the one just handed out
  return status;
}

NTSTATUS InsertObjListItem(ObjList* list, BOOLEAN at_tail, PVOID object) {
  return insert_item(list, object, !at_tail, &list->items);
}

NTSTATUS InsertObjListItemBefore(ObjList* list, PVOID before_item, PVOID object) {
  return insert_item(list, object, false, before_item != nullptr ? link_of(list, before_item) : &list->items);
}

NTSTATUS RemoveObjListItem(ObjList* list, BOOLEAN last, PVOID* object) {
  lock_list(list);
  if (IsListEmpty(&list->items)) {
    unlock_list(list);
    return STATUS_NO_MORE_ENTRIES;
  }
  PVOID item = item_of(list, last ? list->items.Blink : list->items.Flink);
  unlink_item(list, item);
  unlock_list(list);
  if (object != nullptr) {
    // The list's reference keeps the object alive until the release below.
    PVOID listed = object_of(list, item);
    obj_addref(listed);
    *object = listed;
  }
  obj_release(item);
  return STATUS_SUCCESS;
}

VOID RemoveObjListEntry(ObjList* list, PVOID item) {
  lock_list(list);
  bool removed = unlink_item(list, item);
  unlock_list(list);
  if (removed) obj_release(item);
}

NTSTATUS RemoveObjListItemsByObj(ObjList* list, PVOID object) {
  if (list == nullptr || object == nullptr) return STATUS_INVALID_PARAMETER;
  if (!is_wrapped(list)) {
    lock_list(list);
    bool removed = unlink_item(list, object);
    unlock_list(list);
    if (!removed) return STATUS_NOT_FOUND;
    obj_release(object);
    return STATUS_SUCCESS;
  }
  lock_list(list);
  for (PLIST_ENTRY link = list->items.Flink, next; link != &list->items; link = next) {
    next = link->Flink;
    auto* wrapper = static_cast<ObjListWrapper*>(item_of(list, link));
    if (wrapper->object != object) continue;
    unlink_item(list, wrapper);
    obj_release(wrapper);  // not the object's last reference: the caller holds one
  }
  unlock_list(list);
  return STATUS_SUCCESS;
}

VOID RemoveAllObjListItems(ObjList* list) {
  LIST_ENTRY taken;
  lock_list(list);
  take_all_entries(&list->items, &taken);
  InterlockedExchange(&list->count, 0);
  unlock_list(list);
  release_taken_entries(
      &taken, [list] { lock_list(list); }, [list] { unlock_list(list); }, [](PLIST_ENTRY) {},
      [list](PLIST_ENTRY link) { obj_release(item_of(list, link)); });
}

NTSTATUS GetNextObjListItem(ObjList* list, BOOLEAN forward, PVOID item, PVOID* next) {
  NTSTATUS status = STATUS_SUCCESS;
  lock_list(list);
  PLIST_ENTRY from = item != nullptr ? link_of(list, item) : &list->items;
  if (!entry_is_linked(from) && from != &list->items) {
    // Taken off since the caller got it: its neighbours are no longer known.
    status = STATUS_NOT_FOUND;
  } else {
    PLIST_ENTRY link = forward ? from->Flink : from->Blink;
    if (link == &list->items) {
      status = STATUS_NO_MORE_ENTRIES;
    } else if (next != nullptr) {
      PVOID found = item_of(list, link);
      obj_addref(found);
      *next = found;
    }
  }
  unlock_list(list);
  return status;
}

NTSTATUS FindObjListItem(ObjList* list, ObjListFindCallback callback, PVOID context, PVOID* item) {
  NTSTATUS status = STATUS_SUCCESS;
  lock_list(list);
  for (PLIST_ENTRY link = list->items.Flink; link != &list->items; link = link->Flink) {
    PVOID candidate = item_of(list, link);
    BOOLEAN found = FALSE;
    status = callback(candidate, context, &found);
    if (!NT_SUCCESS(status)) {
      unlock_list(list);
      return status;
    }
    if (found) {
      if (item != nullptr) {
        obj_addref(candidate);
        *item = candidate;
      }
      unlock_list(list);
      return status;
    }
  }
  if (item != nullptr) *item = nullptr;
  unlock_list(list);
  return status;
}

NTSTATUS ForEachObjListItem(ObjList* list, ObjListForEachCallback callback, PVOID context) {
  NTSTATUS status = STATUS_SUCCESS;
  lock_list(list);
  for (PLIST_ENTRY link = list->items.Flink, next; link != &list->items; link = next) {
    next = link->Flink;
    status = callback(item_of(list, link), context);
    if (!NT_SUCCESS(status)) break;
  }
  unlock_list(list);
  return status;
}

LONG GetObjListItemsCount(ObjList* list) { return ReadNoFence(&list->count); }

BOOLEAN IsObjListEmpty(ObjList* list) { return GetObjListItemsCount(list) == 0 ? TRUE : FALSE; }
