// Hash lists: the library's keyed container. A fixed array of doubly linked buckets over entries
// that embed their own links, with an optional order list of all entries (insertion order, newest
// first), an optional lock of the list's own and optional references held on the entries.
//
// Static lists are records registered under the item kind "gvHashLists" (HASH_LIST), set up before
// any module runs and emptied at clean-up; run-time lists are objects made from a template record
// (HashListCreateFromTemplate).
//
// Kernel mode. With kHashListOwnLock every routine takes the list's recursive spin lock, so callers
// may be at up to DISPATCH_LEVEL and callbacks and match routines run at DISPATCH_LEVEL; without it
// the owner serialises access with a lock of its own. Set-up and clean-up at PASSIVE_LEVEL.
#pragma once

#include <cstddef>

#include "common/auto_init.h"
#include "common/recursive_locks.h"
#include "km/types.h"

struct HashList;

// HashList.flags.
constexpr ULONG kHashListOwnLock = 1;     // every operation holds the list's own recursive spin lock
constexpr ULONG kHashListReferences = 2;  // the list holds a reference on every linked entry (objects)
constexpr ULONG kHashListOrderList = 4;   // an order list of all entries, besides the buckets

// The bucket of an entry: below the bucket count, from the entry's immutable key only (it runs
// before the lock is taken, and with or without it).
using HashListHashRoutine = ULONG64 (*)(PVOID entry);
using HashListLockRoutine = VOID (*)(HashList* list);
// Walk callbacks: a negative result stops the walk.
using HashListCallback = NTSTATUS (*)(PVOID entry, PVOID context);
// Match routines: 0 for the entry sought, STATUS_NOT_FOUND for any other entry, any other status
// stops the search with that status.
using HashListMatchRoutine = NTSTATUS (*)(PVOID entry, PVOID key);

// An entry is linked while the forward pointer of its bucket link is not null; with
// kHashListOrderList its order link (a LIST_ENTRY) follows the bucket link immediately.
struct HashList {
  LIST_ENTRY* buckets;  // bucket_count list heads, from the VarAlloc "thli"
  HashListHashRoutine hash;
  HashListLockRoutine lock;    // set by HashListInitialize
  HashListLockRoutine unlock;  // set by HashListInitialize
  ULONG64 bucket_count;
  ULONG64 link_offset;  // of the entry's bucket link
  ULONG flags;
  const char* name;  // named in the clean-up line
  LIST_ENTRY order;  // empty without kHashListOrderList
  LONG count;        // linked entries; changed atomically, readable without the lock as an estimate
  RecursiveSpinLock internal_lock;
  // Templates are copied as 128-byte records into hash-list objects.
  UCHAR reserved[16];
};
static_assert(sizeof(HashList) == 128);
static_assert(offsetof(HashList, order) == 64 && offsetof(HashList, count) == 80 &&
              offsetof(HashList, internal_lock) == 88);

// The record of a list: the Entry type embeds its bucket link (a LIST_ENTRY) in `link_field`.
// Templates of run-time lists are such records, never registered.
#define HASH_LIST_RECORD(list_name, n_buckets, list_flags, Entry, link_field, hash_routine)                      \
  HashList {                                                                                                     \
    .buckets = nullptr, .hash = (hash_routine), .lock = nullptr, .unlock = nullptr, .bucket_count = (n_buckets), \
    .link_offset = offsetof(Entry, link_field), .flags = (list_flags), .name = (list_name)                       \
  }

// Defines the static list `ident` and registers it under "gvHashLists" with its name:
//   static HASH_LIST(gProcesses, "hlProcessesByPID", 64, 7, ProcessEntry, by_pid, process_bucket);
#define HASH_LIST(ident, list_name, n_buckets, list_flags, Entry, link_field, hash_routine)             \
  HashList ident = HASH_LIST_RECORD(list_name, n_buckets, list_flags, Entry, link_field, hash_routine); \
  GVI_ITEM((list_name), &HASH_LIST_MARKER, &(ident))

// The kind that sets up every static list and the marker its items carry.
extern GvItemKind gvHashLists;
extern const UCHAR HASH_LIST_MARKER;

// The "gvHashLists" item routines. HashListInitialize also sets up template copies: the lock
// routines, the bucket array (the allocator's status when it fails), an empty count and order list.
NTSTATUS HashListInitialize(HashList* list);
// Unlinks every entry (releasing the list's references), frees the bucket array, and logs how
// many entries were still linked. Also the destructor of hash-list objects.
VOID HashListCleanup(HashList* list);

// A hash-list object: a copy of the 128-byte template, set up, handed out with one reference
// (released with obj_release, which cleans it up). STATUS_INVALID_PARAMETER for null arguments.
NTSTATUS HashListCreateFromTemplate(const HashList* list_template, HashList** list);

// Links the entry at the head of its bucket (and of the order list). The entry must not be
// linked: nothing checks it. STATUS_INVALID_PARAMETER for a null entry or a bucket index out of
// range.
NTSTATUS HashListInsertHead(HashList* list, PVOID entry);
// Unlinks the entry; STATUS_INVALID_PARAMETER when it is not linked. With kHashListReferences the
// list's reference is released after the lock.
NTSTATUS HashListRemoveEntry(HashList* list, PVOID entry);
// Unlinks the first (first = TRUE) or last entry, of the order list with kHashListOrderList, else
// of the lowest or highest non-empty bucket, and hands it out (with a reference for the caller
// under kHashListReferences). STATUS_NOT_FOUND and a null entry when the list is empty.
NTSTATUS HashListPopEntry(HashList* list, PVOID* entry, BOOLEAN first);
VOID HashListRemoveAll(HashList* list);

// Calls `callback` for every entry under the list's lock: along the order list with
// kHashListOrderList, else bucket by bucket; from the start or, to resume a walk, from the entry
// after `start_after`. The next entry is read before the callback runs, so the callback may unlink
// the entry it is given. Stops at the first negative result; returns the last result (0 for an
// empty list), or STATUS_INVALID_PARAMETER when `start_after` is not linked or not in the bucket
// walked.
NTSTATUS hash_list_for_each_item(HashList* list, HashListCallback callback, PVOID context, PVOID start_after);
// The same walk over one bucket (STATUS_INVALID_PARAMETER for an index out of range).
NTSTATUS hash_list_for_each_item_in_bucket(HashList* list, ULONG64 bucket, HashListCallback callback, PVOID context,
                                           PVOID start_after);

// Looks for the entry that `match` accepts for `key`, along the same walks. 0 with the entry (and
// a reference for the caller under kHashListReferences); else the status a match routine stopped
// with; else STATUS_NOT_FOUND. The out pointer is cleared first (STATUS_INVALID_PARAMETER when it
// is null).
NTSTATUS HashListFindEntry(HashList* list, HashListMatchRoutine match, PVOID key, PVOID start_after, PVOID* entry);
NTSTATUS HashListFindEntryInBucket(HashList* list, ULONG64 bucket, HashListMatchRoutine match, PVOID key,
                                   PVOID start_after, PVOID* entry);
