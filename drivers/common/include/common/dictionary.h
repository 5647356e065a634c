// A small dictionary of byte-string keys over a hash list: each key is stored once, in a
// reference-counted entry that also carries a value area of the dictionary's size, zeroed when the
// entry is made.
//
// Kernel mode, up to DISPATCH_LEVEL (the entries come from non-paged pool).
#pragma once

#include <cstddef>

#include "common/hash_list.h"
#include "km/types.h"

// The list's entries are DicEntry objects (link at offset 0: the list's link offset is 0) and its
// hash routine computes a bucket from the entry's stored key; kHashListReferences makes the list
// own them.
struct Dictionary {
  HashList* list;
  ULONG value_size;  // bytes of the value area after each key
};

// An entry: this head, the key bytes at kDicEntryKeyOffset, then the value area. The key is not
// padded, so neither the key nor the value area is aligned.
struct DicEntry {
  LIST_ENTRY link;
  Dictionary* dictionary;
  ULONG key_length;  // bytes
};
constexpr SIZE_T kDicEntryKeyOffset = 28;
static_assert(offsetof(DicEntry, key_length) + sizeof(ULONG) == kDicEntryKeyOffset);

inline PUCHAR DicEntryKey(DicEntry* entry) { return reinterpret_cast<PUCHAR>(entry) + kDicEntryKeyOffset; }
inline PUCHAR DicEntryValue(DicEntry* entry) { return DicEntryKey(entry) + entry->key_length; }

// Under the list's lock: looks the key up in `bucket` (the bucket the list's hash routine gives for
// the key) and hands the entry out (with a reference when the list holds references) or, without
// an out pointer, only tells whether it exists. A missing key is added when `add` is set and an
// out pointer is given; the caller receives the creation reference. False when the key is
// missing and not added (the out pointer then null), when the entry cannot be made, and for a null
// dictionary or null key bytes of a non-zero length.
bool DicLookupOrAddItem(Dictionary* dictionary, ULONG64 bucket, ULONG key_length, const void* key, BOOLEAN add,
                        DicEntry** entry);
