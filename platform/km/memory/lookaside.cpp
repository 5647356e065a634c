// Lookaside lists over the pool. Kernel mode; non-paged lists up to DISPATCH_LEVEL, paged lists
// up to APC_LEVEL (checked on every call, parked entry or not, as touching paged memory would be
// on Windows).
//
// The three kinds of list share one record and one implementation; they differ only in their
// routine names and in how the allocate and free routines are called (the Ex kind passes the list
// along).

#include "km/lookaside.h"

#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <string>
#include <thread>

#include "km/bugcheck.h"
#include "km/list.h"

namespace {

// Windows's starting depth for every list and its ceiling; see lookaside.h for why the stand-in
// never moves between them.
constexpr USHORT kDefaultDepth = 4;
constexpr USHORT kMaximumDepth = 256;

constexpr ULONG kKnownExFlags = EX_LOOKASIDE_LIST_EX_FLAGS_RAISE_ON_FAIL | EX_LOOKASIDE_LIST_EX_FLAGS_FAIL_NO_RAISE;

// Holds the list's lock word. Critical sections are a few instructions, so a waiter spins and
// yields rather than parking.
class HeadLock {
 public:
  explicit HeadLock(km::LookasideListHead& head) : word_(head.lock) {
    while (word_.exchange(1, std::memory_order_acquire) != 0) {
      while (word_.load(std::memory_order_relaxed) != 0) std::this_thread::yield();
    }
  }
  ~HeadLock() { word_.store(0, std::memory_order_release); }
  HeadLock(const HeadLock&) = delete;
  HeadLock& operator=(const HeadLock&) = delete;

 private:
  std::atomic_ref<ULONG> word_;
};

// Everything but the link word is off limits while an entry is parked.
void poison_parked(GENERAL_LOOKASIDE& list, void* entry) {
  ASAN_POISON_MEMORY_REGION(static_cast<std::byte*>(entry) + sizeof(SINGLE_LIST_ENTRY),
                            list.Size - sizeof(SINGLE_LIST_ENTRY));
}

void unpoison_parked(GENERAL_LOOKASIDE& list, void* entry) { ASAN_UNPOISON_MEMORY_REGION(entry, list.Size); }

void initialize(GENERAL_LOOKASIDE& list, const char* routine, POOL_TYPE type, SIZE_T size, ULONG tag, USHORT depth) {
  km::require_pool_irql(type, routine, tag, &list);
  const SIZE_T entry_size = std::max<SIZE_T>(size, sizeof(SINGLE_LIST_ENTRY));
  if (entry_size > std::numeric_limits<ULONG>::max()) {
    km::bugcheck(BAD_POOL_CALLER, (std::string(routine) + ": entry size does not fit the list's Size field").c_str(),
                 size);
  }
  list = GENERAL_LOOKASIDE{};
  list.Type = type;
  list.Tag = tag;
  list.Size = static_cast<ULONG>(entry_size);
  list.Depth = depth != 0 ? depth : kDefaultDepth;
  list.MaximumDepth = std::max(list.Depth, kMaximumDepth);
}

// Takes a parked entry (still poisoned), counting the allocation, and a miss when there is none.
// An injected pool failure (km/control/pool.h) reaches a parked entry too: the entry stays parked
// and the allocation fails as a miss, as if the list had been empty and the pool had failed.
struct Taken {
  SINGLE_LIST_ENTRY* entry;
  bool failed;
};

Taken take_parked(GENERAL_LOOKASIDE& list) {
  HeadLock hold(list.ListHead);
  ++list.TotalAllocates;
  if (list.ListHead.count == 0) {
    ++list.AllocateMisses;
    return {nullptr, false};
  }
  if (km::pool_injects_failure(list.Tag)) {
    ++list.AllocateMisses;
    return {nullptr, true};
  }
  --list.ListHead.count;
  return {PopEntryList(&list.ListHead.chain), false};
}

// Parks the entry while fewer than Depth are parked, counting the free, and a miss when the list
// is full (the caller then hands the entry to the free routine).
bool park(GENERAL_LOOKASIDE& list, void* entry, const char* routine) {
  if (entry == nullptr) {
    km::bugcheck(BAD_POOL_CALLER, (std::string(routine) + " of a NULL entry").c_str());
  }
  // Poisoned before it is linked: once linked another thread may take and unpoison it.
  poison_parked(list, entry);
  HeadLock hold(list.ListHead);
  ++list.TotalFrees;
  if (list.ListHead.count >= list.Depth) {
    ++list.FreeMisses;
    unpoison_parked(list, entry);
    return false;
  }
  PushEntryList(&list.ListHead.chain, static_cast<SINGLE_LIST_ENTRY*>(entry));
  ++list.ListHead.count;
  return true;
}

// Empties the list, handing each parked entry to `release`.
template <typename Release>
void flush(GENERAL_LOOKASIDE& list, Release release) {
  SINGLE_LIST_ENTRY* entry;
  {
    HeadLock hold(list.ListHead);
    entry = list.ListHead.chain.Next;
    list.ListHead.chain.Next = nullptr;
    list.ListHead.count = 0;
  }
  while (entry != nullptr) {
    SINGLE_LIST_ENTRY* next = entry->Next;
    unpoison_parked(list, entry);
    release(entry);
    entry = next;
  }
}

// The routines of every kind of list, given how that kind calls its allocate and free routines.

template <typename Allocate>
PVOID allocate_entry(GENERAL_LOOKASIDE& list, const char* routine, Allocate allocate_fresh) {
  km::require_pool_irql(list.Type, routine, list.Tag, &list);
  const Taken taken = take_parked(list);
  if (taken.entry != nullptr) {
    unpoison_parked(list, taken.entry);
    return taken.entry;
  }
  return taken.failed ? nullptr : allocate_fresh();
}

template <typename Release>
void free_entry(GENERAL_LOOKASIDE& list, void* entry, const char* routine, Release release) {
  km::require_pool_irql(list.Type, routine, list.Tag, entry);
  if (!park(list, entry, routine)) release(entry);
}

template <typename Release>
void delete_list(GENERAL_LOOKASIDE& list, const char* routine, Release release) {
  km::require_pool_irql(list.Type, routine, list.Tag, &list);
  flush(list, release);
}

// The non-paged and paged kinds: routines without the list argument.

void initialize_plain(GENERAL_LOOKASIDE& list, const char* routine, POOL_TYPE type, PALLOCATE_FUNCTION allocate,
                      PFREE_FUNCTION free, SIZE_T size, ULONG tag, USHORT depth) {
  initialize(list, routine, type, size, tag, depth);
  list.Allocate = allocate != nullptr ? allocate : ExAllocatePoolWithTag;
  list.Free = free != nullptr ? free : ExFreePool;
}

PVOID allocate_plain(GENERAL_LOOKASIDE& list, const char* routine) {
  return allocate_entry(list, routine, [&] { return list.Allocate(list.Type, list.Size, list.Tag); });
}

void free_plain(GENERAL_LOOKASIDE& list, void* entry, const char* routine) {
  free_entry(list, entry, routine, list.Free);
}

void delete_plain(GENERAL_LOOKASIDE& list, const char* routine) { delete_list(list, routine, list.Free); }

// The Ex kind: routines that also receive their list.

PVOID default_allocate_ex(POOL_TYPE pool_type, SIZE_T number_of_bytes, ULONG tag, PLOOKASIDE_LIST_EX) {
  return ExAllocatePoolWithTag(pool_type, number_of_bytes, tag);
}

VOID default_free_ex(PVOID buffer, PLOOKASIDE_LIST_EX) { ExFreePool(buffer); }

}  // namespace

extern "C" {

VOID ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside, PALLOCATE_FUNCTION allocate, PFREE_FUNCTION free,
                                     ULONG flags, SIZE_T size, ULONG tag, USHORT depth) {
  initialize_plain(lookaside->L, "ExInitializeNPagedLookasideList",
                   static_cast<POOL_TYPE>(NonPagedPool | (flags & POOL_NX_ALLOCATION)), allocate, free, size, tag,
                   depth);
}

VOID ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside) {
  delete_plain(lookaside->L, "ExDeleteNPagedLookasideList");
}

PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside) {
  return allocate_plain(lookaside->L, "ExAllocateFromNPagedLookasideList");
}

VOID ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside, PVOID entry) {
  free_plain(lookaside->L, entry, "ExFreeToNPagedLookasideList");
}

VOID ExInitializePagedLookasideList(PPAGED_LOOKASIDE_LIST lookaside, PALLOCATE_FUNCTION allocate, PFREE_FUNCTION free,
                                    ULONG, SIZE_T size, ULONG tag, USHORT depth) {
  initialize_plain(lookaside->L, "ExInitializePagedLookasideList", PagedPool, allocate, free, size, tag, depth);
}

VOID ExDeletePagedLookasideList(PPAGED_LOOKASIDE_LIST lookaside) {
  delete_plain(lookaside->L, "ExDeletePagedLookasideList");
}

PVOID ExAllocateFromPagedLookasideList(PPAGED_LOOKASIDE_LIST lookaside) {
  return allocate_plain(lookaside->L, "ExAllocateFromPagedLookasideList");
}

VOID ExFreeToPagedLookasideList(PPAGED_LOOKASIDE_LIST lookaside, PVOID entry) {
  free_plain(lookaside->L, entry, "ExFreeToPagedLookasideList");
}

NTSTATUS ExInitializeLookasideListEx(PLOOKASIDE_LIST_EX lookaside, PALLOCATE_FUNCTION_EX allocate,
                                     PFREE_FUNCTION_EX free, POOL_TYPE pool_type, ULONG flags, SIZE_T size, ULONG tag,
                                     USHORT depth) {
  if ((flags & ~kKnownExFlags) != 0) return STATUS_INVALID_PARAMETER;
  if ((flags & EX_LOOKASIDE_LIST_EX_FLAGS_RAISE_ON_FAIL) != 0) return STATUS_NOT_SUPPORTED;
  GENERAL_LOOKASIDE& list = lookaside->L;
  initialize(list, "ExInitializeLookasideListEx", pool_type, size, tag, depth);
  list.AllocateEx = allocate != nullptr ? allocate : default_allocate_ex;
  list.FreeEx = free != nullptr ? free : default_free_ex;
  return STATUS_SUCCESS;
}

VOID ExDeleteLookasideListEx(PLOOKASIDE_LIST_EX lookaside) {
  delete_list(lookaside->L, "ExDeleteLookasideListEx", [&](void* entry) { lookaside->L.FreeEx(entry, lookaside); });
}

PVOID ExAllocateFromLookasideListEx(PLOOKASIDE_LIST_EX lookaside) {
  GENERAL_LOOKASIDE& list = lookaside->L;
  return allocate_entry(list, "ExAllocateFromLookasideListEx",
                        [&] { return list.AllocateEx(list.Type, list.Size, list.Tag, lookaside); });
}

VOID ExFreeToLookasideListEx(PLOOKASIDE_LIST_EX lookaside, PVOID entry) {
  free_entry(lookaside->L, entry, "ExFreeToLookasideListEx", [&](void* e) { lookaside->L.FreeEx(e, lookaside); });
}

}  // extern "C"
