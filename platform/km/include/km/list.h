// Doubly and singly linked lists over entries embedded in their owners: the kernel's list
// routines. Kernel mode, any IRQL; they touch only the entries they are given, so the caller's
// lock is what makes them safe between threads.
//
// Every insertion and removal first checks that the neighbours it is about to relink still point
// back at the entry (or the head). A mismatch means a stray write, a double removal or an entry
// that was never initialised; like Windows, the stand-in stops at once with the fast-fail code
// FAST_FAIL_CORRUPT_LIST_ENTRY instead of letting the corruption spread to other lists.
//
// Each link is stored in one untorn access, as a pointer store is on the processors Windows runs
// on. Callers lean on that when they test an entry's link without the lock (is it still on a
// list?) while another thread relinks its neighbours under the lock.
#pragma once

#include "km/bugcheck.h"
#include "km/types.h"

namespace km::list_detail {

template <typename Entry>
inline void set_link(Entry*& link, Entry* value) {
  __atomic_store_n(&link, value, __ATOMIC_RELAXED);
}

inline void require_linked(bool sound) {
  if (!sound) __fastfail(FAST_FAIL_CORRUPT_LIST_ENTRY);
}

// Links entry between two neighbours that must point at each other.
inline void insert_between(PLIST_ENTRY entry, PLIST_ENTRY previous, PLIST_ENTRY next) {
  require_linked(previous->Flink == next && next->Blink == previous);
  set_link(entry->Flink, next);
  set_link(entry->Blink, previous);
  set_link(previous->Flink, entry);
  set_link(next->Blink, entry);
}

}  // namespace km::list_detail

inline VOID InitializeListHead(PLIST_ENTRY head) {
  km::list_detail::set_link(head->Flink, head);
  km::list_detail::set_link(head->Blink, head);
}

inline BOOLEAN IsListEmpty(const LIST_ENTRY* head) { return head->Flink == head; }

// Returns TRUE when the list the entry was on is empty afterwards (its neighbours were the head
// on both sides).
inline BOOLEAN RemoveEntryList(PLIST_ENTRY entry) {
  PLIST_ENTRY next = entry->Flink;
  PLIST_ENTRY previous = entry->Blink;
  km::list_detail::require_linked(next->Blink == entry && previous->Flink == entry);
  km::list_detail::set_link(previous->Flink, next);
  km::list_detail::set_link(next->Blink, previous);
  return previous == next;
}

// On an empty list both return the head itself, as on Windows; callers test IsListEmpty first.
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head) {
  PLIST_ENTRY entry = head->Flink;
  km::list_detail::require_linked(entry->Blink == head);
  RemoveEntryList(entry);
  return entry;
}

inline PLIST_ENTRY RemoveTailList(PLIST_ENTRY head) {
  PLIST_ENTRY entry = head->Blink;
  km::list_detail::require_linked(entry->Flink == head);
  RemoveEntryList(entry);
  return entry;
}

inline VOID InsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry) {
  km::list_detail::insert_between(entry, head, head->Flink);
}

inline VOID InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry) {
  km::list_detail::insert_between(entry, head->Blink, head);
}

// Splices a headless ring of entries, given by its first entry, onto the tail of the list.
inline VOID AppendTailList(PLIST_ENTRY head, PLIST_ENTRY first_to_append) {
  PLIST_ENTRY old_tail = head->Blink;
  PLIST_ENTRY last_to_append = first_to_append->Blink;
  km::list_detail::require_linked(old_tail->Flink == head && last_to_append->Flink == first_to_append);
  km::list_detail::set_link(old_tail->Flink, first_to_append);
  km::list_detail::set_link(first_to_append->Blink, old_tail);
  km::list_detail::set_link(last_to_append->Flink, head);
  km::list_detail::set_link(head->Blink, last_to_append);
}

inline VOID PushEntryList(PSINGLE_LIST_ENTRY head, PSINGLE_LIST_ENTRY entry) {
  km::list_detail::set_link(entry->Next, head->Next);
  km::list_detail::set_link(head->Next, entry);
}

// Returns nullptr when the list is empty.
inline PSINGLE_LIST_ENTRY PopEntryList(PSINGLE_LIST_ENTRY head) {
  PSINGLE_LIST_ENTRY first = head->Next;
  if (first != nullptr) km::list_detail::set_link(head->Next, first->Next);
  return first;
}
