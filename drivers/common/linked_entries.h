// List entries that know whether they are on a list: what the thread pools' queues and the
// object lists share. Not for other modules.
//
// An entry that is on no list is zeroed, so a record that its owner zeroes starts unlinked; an
// entry that points to itself (an empty head) counts as unlinked too.
//
// Kernel mode, any IRQL; the caller holds the lock of the list the entries belong to, except
// where a routine says otherwise.
#pragma once

#include "km/list.h"

inline bool entry_is_linked(const LIST_ENTRY* entry) { return entry->Flink != nullptr && entry->Flink != entry; }

inline VOID unlink_entry(PLIST_ENTRY entry) {
  RemoveEntryList(entry);
  entry->Flink = nullptr;
  entry->Blink = nullptr;
}

// Moves every entry of `from` onto `taken`, a head of the caller's own, and leaves `from` empty.
// A head that was never initialised (zeroed) holds nothing.
inline VOID take_all_entries(PLIST_ENTRY from, PLIST_ENTRY taken) {
  InitializeListHead(taken);
  if (!entry_is_linked(from)) return;
  PLIST_ENTRY first = from->Flink;
  RemoveEntryList(from);  // the entries stay a ring without a head
  InitializeListHead(from);
  AppendTailList(taken, first);
}

// Lets go of the entries that take_all_entries took, one at a time: each is unlinked under the
// list's lock (where `on_unlinked` runs), so that whoever tests an entry's link under that lock
// finds it either listed or free, and then released after the lock is dropped, so that what the
// release runs (destructors, clean-up routines) may take other locks. Called without the lock.
template <typename Lock, typename Unlock, typename OnUnlinked, typename Release>
VOID release_taken_entries(PLIST_ENTRY taken, Lock lock, Unlock unlock, OnUnlinked on_unlinked, Release release) {
  for (;;) {
    lock();
    if (IsListEmpty(taken)) {
      unlock();
      return;
    }
    PLIST_ENTRY entry = taken->Flink;
    unlink_entry(entry);
    on_unlinked(entry);
    unlock();
    release(entry);
  }
}
