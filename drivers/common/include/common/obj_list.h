// Object lists: locked, counted, doubly linked lists of reference-counted objects.
//
// A list holds a reference on everything it lists. Its class says how it is locked (one of the
// three lock tables of common/lock_tables.h) and how objects are linked: through a LIST_ENTRY
// embedded in the object (so an object is at most once on such a list, and on no other list
// that uses the same link), or through small wrapper items that each hold a reference on an
// object (so a wrapped list may hold one object several times). Wherever the routines below
// speak of an item, it is the listed object for classes with an embedded link and the wrapper
// (an ObjListWrapper) for wrapped classes.
//
// An embedded link that is on no list is zeroed (an object created zeroed starts unlinked; one
// initialised as an empty list head counts as unlinked too), and the list zeroes it again when it
// unlinks the object.
//
// Classes are static records registered under the kind "gvObjListClasses", whose item routines
// do nothing. Wrapper items take their blocks from the fixed-size allocator
// gObjListWrapperAlloc, which each driver defines and registers under its own tag.
//
// Kernel mode: up to DISPATCH_LEVEL for lists locked by the recursive spin lock, up to APC_LEVEL
// for those locked by the recursive fast mutex; lists without a lock are locked by their owner.
// Callbacks of FindObjListItem and ForEachObjListItem run under the list's lock and may call the
// list's routines again (the locks are re-entrant). Items are released after the lock is dropped,
// except by RemoveObjListItemsByObj on a wrapped list, which releases the wrappers under it (the
// caller holds the object, so only wrappers go).
#pragma once

#include <cstddef>

#include "common/auto_init.h"
#include "common/lock_tables.h"
#include "common/memory.h"
#include "common/objects.h"
#include "common/recursive_locks.h"
#include "km/types.h"

// One static record per list class.
struct ObjListClass {
  const LockTable* lock_table;
  LONG link_offset;               // of the embedded LIST_ENTRY in a listed object; -1 for wrapped classes
  UCHAR wrapped;                  // 1: listed through wrapper items
  const ObjClass* wrapper_class;  // gObjListWrapperClass for wrapped classes
};

// A wrapper item: its destructor releases the object.
struct ObjListWrapper {
  LIST_ENTRY link;
  PVOID object;  // referenced
};
static_assert(sizeof(ObjHeader) + sizeof(ObjListWrapper) == 40);

// The wrappers' class, and its allocator of 40-byte blocks, which each driver defines: Corbel
// registers it under "tApl"; Gatrel's tag is not settled yet.
extern const ObjClass gObjListWrapperClass;
extern FixedAlloc gObjListWrapperAlloc;

// A list: an object of the class whose fixed-size allocator is "tbol" (128-byte blocks).
struct ObjList {
  const ObjListClass* list_class;
  LIST_ENTRY items;
  LONG count;                                                                  // changed atomically
  alignas(RecursiveFastMutex) UCHAR lock_storage[sizeof(RecursiveFastMutex)];  // room for the largest lock
  const LockTable* lock_table;
};
static_assert(sizeof(ObjHeader) + sizeof(ObjList) == 128);
static_assert(sizeof(RecursiveSpinLock) <= sizeof(RecursiveFastMutex));

using ObjListFindCallback = NTSTATUS (*)(PVOID item, PVOID context, BOOLEAN* found);
using ObjListForEachCallback = NTSTATUS (*)(PVOID item, PVOID context);

// A new empty list with one reference for the caller (obj_release gives it back; the last release
// empties the list and cleans up its lock). STATUS_INVALID_PARAMETER without class or out pointer.
NTSTATUS CreateObjList(const ObjListClass* list_class, ObjList** list);

// Lists the object at the tail (or the head) with a new reference of its own, or, for
// InsertObjListItemBefore, in front of `before_item` (null: at the tail). STATUS_INVALID_PARAMETER
// for a null object, STATUS_UNSUCCESSFUL for a dying one, a wrapper's allocation failure, or
// STATUS_OBJECT_NAME_EXISTS when the object's embedded link is on a list already: then nothing
// changed.
NTSTATUS InsertObjListItem(ObjList* list, BOOLEAN at_tail, PVOID object);
NTSTATUS InsertObjListItemBefore(ObjList* list, PVOID before_item, PVOID object);

// Takes the first (or last) item off the list and hands its object out with a new reference when
// `object` is given. STATUS_NO_MORE_ENTRIES on an empty list.
NTSTATUS RemoveObjListItem(ObjList* list, BOOLEAN last, PVOID* object);
// Takes the item off the list if it is listed.
VOID RemoveObjListEntry(ObjList* list, PVOID item);
// Takes off every item that refers to the object: 0, or STATUS_NOT_FOUND when an
// object with an embedded link is not listed; STATUS_INVALID_PARAMETER without list or object.
NTSTATUS RemoveObjListItemsByObj(ObjList* list, PVOID object);
VOID RemoveAllObjListItems(ObjList* list);

// The item after (forward) or before `item`, or the first or last one when `item` is null, with
// a new reference when `next` is given. STATUS_NO_MORE_ENTRIES at the end of the list;
// STATUS_NOT_FOUND when `item` is no longer listed (it was taken off meanwhile).
NTSTATUS GetNextObjListItem(ObjList* list, BOOLEAN forward, PVOID item, PVOID* next);

// Calls the callback for each item in list order until it fails (its status is returned and
// `item` left alone) or sets `found` (the item is handed out with a new reference and the
// callback's status returned). Past the end, `item` is cleared and the last status returned.
NTSTATUS FindObjListItem(ObjList* list, ObjListFindCallback callback, PVOID context, PVOID* item);
// Calls the callback for each item in list order, stopping at the first failure; returns the
// last status. The callback may take its own item off the list.
NTSTATUS ForEachObjListItem(ObjList* list, ObjListForEachCallback callback, PVOID context);

LONG GetObjListItemsCount(ObjList* list);
BOOLEAN IsObjListEmpty(ObjList* list);

// The kind, and the marker its items carry.
extern GvItemKind gvObjListClasses;
extern const UCHAR OBJ_LIST_CLASS_MARKER;

// Registers a list class as an item of "gvObjListClasses". The classes have no names of the
// system's own: each module names its classes after itself (for example "ConnLists.Connecting")
// and lists the names in the drivers' order lists when it registers them.
#define GVI_OBJ_LIST_CLASS(name, list_class) \
  GVI_ITEM((name), &OBJ_LIST_CLASS_MARKER, const_cast<ObjListClass*>(&(list_class)))

// Defines the list class `variable` and registers it under `name`: objects of `type` linked
// through their LIST_ENTRY `link`, or wrapped; locked through `lock_table`.
#define OBJ_LIST_CLASS_EMBEDDED(variable, name, lock_table, type, link)            \
  const ObjListClass variable = {&(lock_table), offsetof(type, link), 0, nullptr}; \
  GVI_OBJ_LIST_CLASS(name, variable)
#define OBJ_LIST_CLASS_WRAPPED(variable, name, lock_table)                     \
  const ObjListClass variable = {&(lock_table), -1, 1, &gObjListWrapperClass}; \
  GVI_OBJ_LIST_CLASS(name, variable)
