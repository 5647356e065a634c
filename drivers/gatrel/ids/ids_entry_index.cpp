// The detectors' entry lists with their index by key.
//
// Kernel mode, up to DISPATCH_LEVEL.

#include "ids_entry_index.h"

#include <cstring>

#include "km/status.h"

namespace {

// A first array small enough for the hosts that hold a few entries; the largest the allocators'
// limit (kVarAllocLimit) lets one block hold.
constexpr ULONG kFirstBuckets = 8;
// Growth stops once the array reaches this many buckets; past it, chains grow longer instead.
constexpr ULONG kMostBuckets = kVarAllocLimit / sizeof(IDSIndexedEntry*);

// Masking works only because bucket_count is a power of two: with 8 buckets, a hash ending in
// binary 101011 picks bucket 3. Callers must have checked that buckets is non-null.
IDSIndexedEntry** bucket_of(const IDSEntryIndex* index, ULONG64 hash) {
  return &index->buckets[hash & (index->bucket_count - 1)];
}

IDSIndexedEntry* find_hashed(const IDSEntryIndex* index, const IDSEntryIndexClass* entry_class, const VOID* key,
                             ULONG64 hash) {
  if (index->buckets == nullptr) return nullptr;
  for (IDSIndexedEntry* entry = *bucket_of(index, hash); entry != nullptr; entry = entry->chain) {
    // The stored hash is compared first, so `match` runs only on entries whose hash is equal.
    if (entry->hash == hash && entry_class->match(entry, key)) return entry;
  }
  return nullptr;
}

// The array of `count` buckets with every listed entry chained into it, in place of the old one.
NTSTATUS rebuild_buckets(IDSEntryIndex* index, const IDSEntryIndexClass* entry_class, ULONG count) {
  PVOID block = nullptr;
  // The new array is allocated before the old one is freed, so a failure leaves the old buckets
  // and chains intact.
  const NTSTATUS status = mem_alloc_n(entry_class->bucket_memory, sizeof(IDSIndexedEntry*) * SIZE_T{count}, &block);
  if (!NT_SUCCESS(status)) return status;
  // Zeroed so every bucket starts as an empty chain before the entries are pushed on.
  std::memset(block, 0, sizeof(IDSIndexedEntry*) * SIZE_T{count});
  if (index->buckets != nullptr) mem_free_n(entry_class->bucket_memory, index->buckets);
  index->buckets = static_cast<IDSIndexedEntry**>(block);
  index->bucket_count = count;
  // Rechains from each entry's stored hash, calling no key_hash; walking newest first and pushing
  // at the head puts older entries first in each chain.
  for (IDSIndexedEntry* entry = index->entries; entry != nullptr; entry = entry->next) {
    IDSIndexedEntry** bucket = bucket_of(index, entry->hash);
    entry->chain = *bucket;
    *bucket = entry;
  }
  return STATUS_SUCCESS;
}

}  // namespace

IDSIndexedEntry* IDSEntryIndexFind(const IDSEntryIndex* index, const IDSEntryIndexClass* entry_class, const VOID* key) {
  // Checked before hashing, so a find on an empty index calls no key_hash.
  if (index->buckets == nullptr) return nullptr;
  return find_hashed(index, entry_class, key, entry_class->key_hash(key));
}

NTSTATUS IDSEntryIndexFindOrAdd(IDSEntryIndex* index, const IDSEntryIndexClass* entry_class, const VOID* key,
                                IDSIndexedEntry** entry) {
  // Hashed once and used for both the find and the new entry's bucket.
  const ULONG64 hash = entry_class->key_hash(key);
  *entry = find_hashed(index, entry_class, key, hash);
  if (*entry != nullptr) return STATUS_SUCCESS;
  const ULONG count = index->count.load(std::memory_order_relaxed);
  // grow_at starts at 0, so the first add makes 8 buckets. After a success grow_at equals the
  // bucket count, so adding while 8 are listed doubles to 16.
  if (count >= index->grow_at && index->bucket_count < kMostBuckets) {
    const NTSTATUS status =
        rebuild_buckets(index, entry_class, index->bucket_count == 0 ? kFirstBuckets : index->bucket_count * 2);
    // A failed doubling is not tried again under the lock for every new entry: only once the
    // entries have doubled (at once while there are no buckets).
    index->grow_at = NT_SUCCESS(status) ? index->bucket_count : count * 2;
    // With old buckets the entry is still added on longer chains; with none there is nowhere to
    // put it.
    if (!NT_SUCCESS(status) && index->buckets == nullptr) return status;
  }
  auto* added = static_cast<IDSIndexedEntry*>(fixed_alloc(entry_class->entry_blocks));
  // The buckets may have grown already, but no entry is listed and the count is unchanged.
  if (added == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  entry_class->set_key(added, key);
  added->hash = hash;
  added->next = index->entries;
  // Each entry records what points to it, so Remove can unlink it from the list without walking
  // the list.
  added->link = &index->entries;
  // The former head's back-link now points at the new entry's `next` instead of the list head.
  if (added->next != nullptr) added->next->link = &added->next;
  index->entries = added;
  IDSIndexedEntry** bucket = bucket_of(index, hash);
  added->chain = *bucket;
  *bucket = added;
  // A plain store is enough because updates happen under the owner's lock; the atomic serves only
  // readers without it.
  index->count.store(count + 1, std::memory_order_relaxed);
  *entry = added;
  return STATUS_SUCCESS;
}

// The list is unlinked through `link` at once, but the bucket chain is walked to find the
// predecessor. An entry missing from its chain leaves the chain untouched.
VOID IDSEntryIndexRemove(IDSEntryIndex* index, IDSIndexedEntry* entry) {
  *entry->link = entry->next;
  if (entry->next != nullptr) entry->next->link = entry->link;
  IDSIndexedEntry** chain_link = bucket_of(index, entry->hash);
  while (*chain_link != nullptr && *chain_link != entry) chain_link = &(*chain_link)->chain;
  if (*chain_link != nullptr) *chain_link = entry->chain;
  // The links are cleared so a removed entry holds no pointers into the index; TakeOlder then
  // reuses `next`.
  entry->next = nullptr;
  entry->link = nullptr;
  entry->chain = nullptr;
  index->count.store(index->count.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
}

IDSIndexedEntry* IDSEntryIndexTakeOlder(IDSEntryIndex* index, const IDSEntryIndexClass* entry_class, LONG64 oldest) {
  IDSIndexedEntry* taken = nullptr;
  for (IDSIndexedEntry* entry = index->entries; entry != nullptr;) {
    // Saved first, since Remove clears `next` and it is then reused to chain the taken entries.
    IDSIndexedEntry* const next = entry->next;
    if (entry_class->time(entry) < oldest) {
      IDSEntryIndexRemove(index, entry);
      // Pushed at the head of the taken chain, so the last entry taken comes first.
      entry->next = taken;
      taken = entry;
    }
    entry = next;
  }
  return taken;
}

VOID IDSEntryIndexFree(const IDSEntryIndexClass* entry_class, IDSIndexedEntry* taken) {
  while (taken != nullptr) {
    IDSIndexedEntry* const next = taken->next;
    // `next` is read before each free because the freed block may be reused.
    fixed_free(entry_class->entry_blocks, taken);
    taken = next;
  }
}

VOID IDSEntryIndexClear(IDSEntryIndex* index, const IDSEntryIndexClass* entry_class) {
  // The list frees through `next` the same way a taken chain does.
  IDSEntryIndexFree(entry_class, index->entries);
  index->entries = nullptr;
  if (index->buckets != nullptr) mem_free_n(entry_class->bucket_memory, index->buckets);
  index->buckets = nullptr;
  index->bucket_count = 0;
  // Reset to 0 so the next add rebuilds from kFirstBuckets.
  index->grow_at = 0;
  index->count.store(0, std::memory_order_relaxed);
}
