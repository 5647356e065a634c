// Control of the kernel pool for tests and host programs: per-tag accounting, leak reports and
// failure injection. Any thread; not for driver code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "km/pool.h"

namespace km::control {

// live_* describe the blocks of the tag that exist now (blocks parked in lookaside lists
// included); allocations, frees and failures count calls since the last reset. A failure is an
// allocation of the tag that returned NULL, from pool or from a lookaside list. The counters are
// updated one by one without a common lock, so a snapshot taken while other threads allocate may
// be off by their calls in flight.
struct TagStats {
  ULONG tag = 0;
  uint64_t live_blocks = 0;
  uint64_t live_bytes = 0;  // as requested, without headers
  uint64_t allocations = 0;
  uint64_t frees = 0;
  uint64_t failures = 0;

  friend bool operator==(const TagStats&, const TagStats&) = default;
};

// Every tag with a non-zero counter, in the order of their text.
std::vector<TagStats> pool_stats();
// All zero (with the tag) for a tag never used.
TagStats pool_stats(ULONG tag);

// The tags with live blocks, in the order of their text; what a test that has unloaded everything
// expects to be empty.
std::vector<TagStats> pool_leaks();
// One line per leaking tag, "'Tb01': 2 blocks, 96 bytes"; empty when nothing is live.
std::string describe_pool_leaks();

// Clears allocations, frees and failures of every tag, for a kernel that starts in a process
// where an earlier one ran. Live counts are kept: they describe blocks that still exist, whose
// frees must still balance. When blocks are live this warns on stderr with the list of them, since
// the new kernel's leak check will report them too.
void reset_pool_accounting();

// Makes the n-th allocation of `tag` from now on fail, counting from 1 (one failure, then
// allocations succeed again); 0 cancels a pending one.
void fail_nth_allocation(ULONG tag, uint64_t n);
// Fails every allocation of `tag` while on.
void fail_allocations(ULONG tag, bool on);
// Fails every allocation of every tag while on.
void fail_all_allocations(bool on);
// Cancels all injected failures.
void reset_pool_failures();

struct PoolBlockInfo {
  ULONG tag;
  SIZE_T size;  // as requested
  POOL_TYPE type;
};
// What the pool knows of a live block, by the address the allocation returned; nullopt for any
// other address (freed blocks, addresses inside a block, memory not from pool).
std::optional<PoolBlockInfo> pool_block_info(const void* p);

}  // namespace km::control
