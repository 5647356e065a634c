// The entry lists of the per-host detector states that a remote host can grow (the SYN-flood
// detector's half-open connections, the ARP-spoof detector's requests): a list, newest first, that
// the expiry walks, and over it an index by the key the detector's finds compare, so that a find
// costs the same with ten entries or ten thousand.
//
// The index is a power-of-two array of chains through the entries, doubled when the entries
// outnumber its buckets, with buckets chosen by the keyed hash (IDSKeyedHash). Each entry keeps
// the hash it was listed under: a growth and a removal rechain it without hashing again. Keys are
// unique in a list (a detector adds an entry only when its find found none), so a chain gives the
// same entry as a walk of the list would.
//
// Kernel mode, up to DISPATCH_LEVEL; the owner's lock held for every routine.
#pragma once

#include <atomic>

#include "common/memory.h"
#include "km/types.h"

// The links of a listed entry, the first member of the detector's entry record.
struct IDSIndexedEntry {
  IDSIndexedEntry* next;   // the next older entry; once taken off, the next taken entry
  IDSIndexedEntry** link;  // what points to this entry: the list head or the newer entry's next
  IDSIndexedEntry* chain;  // the next entry of its bucket
  ULONG64 hash;            // of its key
};

struct IDSEntryIndex {
  IDSIndexedEntry* entries;   // newest first
  IDSIndexedEntry** buckets;  // bucket_count chains; null until the first entry
  ULONG bucket_count;         // 0 or a power of two
  ULONG grow_at;              // a new entry doubles the buckets once this many are listed
  std::atomic<ULONG> count;   // entries listed; may be read without the lock
};

// What an index needs to know of its entries and of the keys they are sought by.
struct IDSEntryIndexClass {
  FixedAlloc* entry_blocks;  // the entries' allocator, which zeroes them
  const VarAlloc* bucket_memory;
  ULONG64 (*key_hash)(const VOID* key);  // of a sought key
  bool (*match)(const IDSIndexedEntry* entry, const VOID* key);
  VOID (*set_key)(IDSIndexedEntry* entry, const VOID* key);  // a new entry's
  LONG64 (*time)(const IDSIndexedEntry* entry);              // of its last refresh
};

// The entry of `key`; null when none.
IDSIndexedEntry* IDSEntryIndexFind(const IDSEntryIndex* index, const IDSEntryIndexClass* entry_class, const VOID* key);
// The entry of `key`, or a new one (zeroed, its key set) listed at the head. The buckets are
// doubled first when the entries outnumber them; a failed doubling keeps the buckets it had (chains
// grow longer, finds stay right) and is tried again once the entries have doubled since, not on
// every entry added meanwhile. STATUS_INSUFFICIENT_RESOURCES, nothing listed, when the entry cannot
// be had, or there are no buckets yet and none can be had.
NTSTATUS IDSEntryIndexFindOrAdd(IDSEntryIndex* index, const IDSEntryIndexClass* entry_class, const VOID* key,
                                IDSIndexedEntry** entry);
// Takes a listed entry off the list and its chain.
VOID IDSEntryIndexRemove(IDSEntryIndex* index, IDSIndexedEntry* entry);
// Takes every entry whose time is older than `oldest` off, walking the list from its head; the
// entries taken, chained through `next` (the last taken first), for IDSEntryIndexFree after the lock.
IDSIndexedEntry* IDSEntryIndexTakeOlder(IDSEntryIndex* index, const IDSEntryIndexClass* entry_class, LONG64 oldest);
// Frees entries taken off (chained through `next`).
VOID IDSEntryIndexFree(const IDSEntryIndexClass* entry_class, IDSIndexedEntry* taken);
// Frees every entry and the buckets: the index is empty again (the state's destructor).
VOID IDSEntryIndexClear(IDSEntryIndex* index, const IDSEntryIndexClass* entry_class);
