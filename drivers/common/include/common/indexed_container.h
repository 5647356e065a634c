// Indexed containers: a 16-byte header, then a body holding an index of {u32 offset, u32 length}
// items, each locating one entry in the same body (offsets count from the end of the header). The
// address lists of security associations and the RAS connection lists that outside drivers push
// have this shape, and readers walk both at DISPATCH_LEVEL without asking once they pass this
// check: the index lies within the body, and so does every entry it locates, each at least a
// given length; the caller's own check then judges each entry's contents.
//
// Every sum is taken in 64 bits: with u32 offsets, lengths and counts none of them can wrap there,
// where in 32 bits an offset near 2^32 would wrap back inside the body.
//
// Pure: reads nothing outside the header and the body, keeps no state, calls no kernel routine.
// Kernel mode, any IRQL; plain C++ as well (the fuzz targets and the test builders).
#pragma once

#include "common/bytes.h"
#include "km/types.h"

// The header's fields that the check reads; its first and last u32 differ between the formats.
constexpr ULONG64 kIndexedContainerHeaderBytes = 16;
constexpr ULONG64 kIndexedContainerIndexOffsetAt = 4;
constexpr ULONG64 kIndexedContainerCountAt = 8;
constexpr ULONG64 kIndexedItemBytes = 8;

enum IndexedContainerVerdict : ULONG {
  INDEXED_CONTAINER_SOUND = 0,
  INDEXED_CONTAINER_INDEX_OUTSIDE,    // the index reaches past the body
  INDEXED_CONTAINER_ENTRY_OUTSIDE,    // an indexed entry reaches past the body
  INDEXED_CONTAINER_ENTRY_TOO_SHORT,  // an entry shorter than the caller's minimum
  INDEXED_CONTAINER_ENTRY_REFUSED,    // the caller's check of an entry refused it
};

// One index item, widened.
struct IndexedItem {
  ULONG64 offset;
  ULONG64 length;
};

// Judges the contents of one entry of `length` bytes (at least the minimum), all readable.
typedef BOOLEAN (*IndexedEntryCheck)(const UCHAR* entry, ULONG64 length);

inline ULONG64 IndexedContainer_IndexOffset(const UCHAR* header) {
  return read_le32(header + kIndexedContainerIndexOffsetAt);
}
inline ULONG64 IndexedContainer_Count(const UCHAR* header) { return read_le32(header + kIndexedContainerCountAt); }

// Item `n` of the index of a container that passed the check.
inline IndexedItem IndexedContainer_Item(const UCHAR* header, ULONG64 n) {
  const UCHAR* item =
      header + kIndexedContainerHeaderBytes + IndexedContainer_IndexOffset(header) + n * kIndexedItemBytes;
  return {read_le32(item), read_le32(item + 4)};
}

// `length` bytes at `offset` of a piece of `size` bytes; an empty piece lies nowhere, so anywhere.
inline bool IndexedContainer_Within(ULONG64 offset, ULONG64 length, ULONG64 size) {
  return length == 0 || offset + length <= size;
}

// The verdict on the container whose header is at `header`, followed by `body_size` readable
// bytes: the index first, then each entry in index order (its place, its length, then
// `check_entry` when given).
inline IndexedContainerVerdict IndexedContainer_Check(const UCHAR* header, ULONG64 body_size,
                                                      ULONG64 minimum_entry_length, IndexedEntryCheck check_entry) {
  const ULONG64 count = IndexedContainer_Count(header);
  if (!IndexedContainer_Within(IndexedContainer_IndexOffset(header), count * kIndexedItemBytes, body_size)) {
    return INDEXED_CONTAINER_INDEX_OUTSIDE;
  }
  const UCHAR* body = header + kIndexedContainerHeaderBytes;
  for (ULONG64 n = 0; n < count; ++n) {
    const IndexedItem item = IndexedContainer_Item(header, n);
    if (!IndexedContainer_Within(item.offset, item.length, body_size)) return INDEXED_CONTAINER_ENTRY_OUTSIDE;
    if (item.length < minimum_entry_length) return INDEXED_CONTAINER_ENTRY_TOO_SHORT;
    if (check_entry != nullptr && !check_entry(body + item.offset, item.length)) {
      return INDEXED_CONTAINER_ENTRY_REFUSED;
    }
  }
  return INDEXED_CONTAINER_SOUND;
}
