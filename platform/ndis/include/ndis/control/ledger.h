// What is out of the NDIS stand-in right now: lists, clones, net buffers and MDLs, and the
// generic objects and pools drivers hold, the same figures km::control::stop_kernel reports as
// left behind. For tests, the host simulator and nphost.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ndis::control {

struct Ledger {
  size_t lists = 0;        // lists of every pool, the platform's own included, clones excluded
  size_t clones = 0;       // clones not freed
  size_t net_buffers = 0;  // net buffers of net buffer pools, clones' included
  size_t mdls = 0;         // MDLs of IoAllocateMdl, NdisAllocateMdl and retreats, not freed
  bool empty() const { return lists == 0 && clones == 0 && net_buffers == 0 && mdls == 0; }
};
Ledger ledger();

// The generic objects and pools drivers allocated and have not freed; the filtering platform's own
// pools are not counted.
struct Holdings {
  size_t generic_objects = 0;
  size_t list_pools = 0;        // net buffer list pools
  size_t net_buffer_pools = 0;  // net buffer pools
};
Holdings holdings();

// The references FwpsReferenceNetBufferList0 holds on the list, and its live clones.
long references(const void* list);
long clones_of(const void* list);

// The number the stand-in gave the list when it allocated it, from 1 up and never given twice
// (kept in the list's NdisReserved): it tells a live list from a freed one that had its address.
// 0 for a zeroed list the stand-in did not allocate. The list must be live.
uint64_t list_serial(const void* list);

}  // namespace ndis::control
