// The NDIS stand-in's register of what it handed out, shared by its source files.
#pragma once

#include <atomic>
#include <map>
#include <mutex>

#include "base/short_lock.h"
#include "kernel/live_handles.h"
#include "ndis/ndis.h"

namespace km {

enum class Kind { kGenericObject, kListPool, kBufferPool };

// What a pool handle points at: the pool's rules and how many of its lists or buffers are out.
struct Pool {
  Kind kind;
  PNDIS_GENERIC_OBJECT owner;
  ULONG tag;
  bool allocate_net_buffer;
  USHORT context_size;
  std::atomic<long> outstanding{0};
};

struct Register {
  platform::ShortLock mutex;
  std::map<const void*, Kind> live;
  // The pools among them, each with its Kind as its word, for the allocation and free routines'
  // checks without the lock.
  LiveHandles pools{"more live NDIS pools than the stand-in's table holds"};
  // Pools per generic object, so an object is not freed under its pools.
  std::map<const void*, long> pools_of;
  // Live clones and their parents; the live clones of each parent, which pin it.
  std::map<const void*, PNET_BUFFER_LIST> parent_of;
  std::map<const void*, long> clones_of;
  // References the platform's routines hold on lists, which pin them too.
  std::map<const void*, long> references;
  // MDLs a retreat put at the head of a chain: the data block NDIS allocated with the MDL, or
  // nullptr for an MDL of the caller's allocation handler.
  std::map<const void*, void*> retreat_mdls;
  // The entries of parent_of, clones_of and references together: while there are none, a list's
  // free need not look at them, nor take the lock. Changed under the lock (recount_pins).
  std::atomic<size_t> pins{0};

  // After a change of parent_of, clones_of or references; under the lock.
  void recount_pins() {
    pins.store(parent_of.size() + clones_of.size() + references.size(), std::memory_order_release);
  }
};

Register& objects();

[[noreturn]] void misuse(const char* what, const void* object);

// A bug check naming `what` unless the handle is a live object of the kind.
void check_live(const void* handle, Kind kind, const char* what);
Pool* live_pool(NDIS_HANDLE handle, Kind kind, const char* what);

// A list from the pool, with the pool's own net buffer when it has fAllocateNetBuffer.
PNET_BUFFER_LIST allocate_list(NDIS_HANDLE handle, USHORT context_size, USHORT context_backfill);
// A net buffer of a net buffer pool, describing nothing yet.
PNET_BUFFER allocate_net_buffer(NDIS_HANDLE handle);

// A list of the list pool with its own net buffer describing `length` bytes from `offset` of the
// chain, in *list: STATUS_INVALID_PARAMETER (nothing allocated) from a pool without
// fAllocateNetBuffer or for a chain shorter than offset + length, STATUS_INSUFFICIENT_RESOURCES
// when the allocation fails. A handle that is no list pool is a bug check naming `what`.
NTSTATUS allocate_described_list(NDIS_HANDLE handle, USHORT context_size, USHORT context_backfill, PMDL chain,
                                 ULONG offset, SIZE_T length, const char* what, PNET_BUFFER_LIST* list);

// Points the net buffer at `length` bytes from `offset` of the chain; false (nothing changed)
// when the chain is shorter.
bool describe(PNET_BUFFER nb, PMDL chain, ULONG offset, SIZE_T length);

// The platform's own pools, for the filtering platform's routines given no pool: a list pool
// whose lists come with a net buffer, and a net buffer pool, both tag "WfpN".
NDIS_HANDLE platform_list_pool();
NDIS_HANDLE platform_buffer_pool();

// FwpsReferenceNetBufferList0 / FwpsDereferenceNetBufferList0.
void reference_list(PNET_BUFFER_LIST list);
void dereference_list(PNET_BUFFER_LIST list);

}  // namespace km
