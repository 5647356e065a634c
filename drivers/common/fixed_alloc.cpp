// Fixed-size allocators: a lookaside list per allocator, and in front of it, for allocators that
// ask for them, per-processor chains of free blocks that need no lock because they are touched
// only at exactly DISPATCH_LEVEL, where the thread owns its processor.
//
// Kernel mode: fixed_alloc and fixed_free up to DISPATCH_LEVEL (paged allocators up to
// APC_LEVEL); the item routines at PASSIVE_LEVEL during start and stop.

#include <sanitizer/asan_interface.h>

#include <algorithm>

#include "common/memory.h"
#include "common/utils.h"
#include "km/irql.h"
#include "km/rtl.h"
#include "km/status.h"

const UCHAR FIXED_ALLOC_MARKER = 0;

namespace {

constexpr ULONG kCpuCacheTag = km::pool_tag("tbcc");

// A block on a chain links through its first 8 bytes.
constexpr SIZE_T kChainLink = sizeof(PVOID);

bool is_nonpaged_type(POOL_TYPE type) {
  switch (type) {
    case NonPagedPool:
    case NonPagedPoolMustSucceed:
    case NonPagedPoolCacheAligned:
    case NonPagedPoolCacheAlignedMustS:
    case NonPagedPoolSession:
    case NonPagedPoolMustSucceedSession:
    case NonPagedPoolCacheAlignedSession:
    case NonPagedPoolCacheAlignedMustSSession:
    case NonPagedPoolNx:
    case NonPagedPoolNxCacheAligned:
    case NonPagedPoolSessionNx:
      return true;
    default:
      return false;
  }
}

// The current processor's slot when the per-processor path applies, else null. At any IRQL but
// DISPATCH_LEVEL the thread may move to another processor between reading its number and
// touching the chain, so only DISPATCH_LEVEL qualifies (above it the pool cannot be used at all).
FixedAllocCpuSlot* current_cpu_slot(FixedAlloc* allocator) {
  if ((allocator->flags & kFixedAllocPerCpu) == 0 || KeGetCurrentIrql() != DISPATCH_LEVEL || !PerCpuCachesAllowed()) {
    return nullptr;
  }
  ULONG processor = GetCurrentProcessorNumberInGroup();
  if (processor >= kFixedAllocCpuSlots) return nullptr;
  return &allocator->cpu_cache->slots[processor];
}

// A parked block is off limits to everyone, as the pool's own lookaside lists make it, so a
// driver touching a block it gave back is caught.
VOID poison_parked(const FixedAlloc* allocator, PVOID block) {
  if (allocator->block_size > kChainLink) {
    ASAN_POISON_MEMORY_REGION(static_cast<UCHAR*>(block) + kChainLink, allocator->block_size - kChainLink);
  }
}

VOID unpoison_parked(const FixedAlloc* allocator, PVOID block) {
  ASAN_UNPOISON_MEMORY_REGION(block, std::max<ULONG64>(allocator->block_size, kChainLink));
}

VOID push_chain(const FixedAlloc* allocator, FixedAllocCpuSlot* slot, PVOID block) {
  *static_cast<PVOID*>(block) = slot->head;
  slot->head = block;
  ++slot->count;
  poison_parked(allocator, block);
}

PVOID pop_chain(const FixedAlloc* allocator, FixedAllocCpuSlot* slot) {
  PVOID block = slot->head;
  unpoison_parked(allocator, block);
  slot->head = *static_cast<PVOID*>(block);
  --slot->count;
  return block;
}

bool is_nonpaged(const FixedAlloc* allocator) { return (allocator->state & kFixedAllocNonPaged) != 0; }

// The lookaside routines count allocations, misses and frees, park up to the list's depth and
// call the pool beyond it.
PVOID lookaside_alloc(FixedAlloc* allocator) {
  return is_nonpaged(allocator) ? ExAllocateFromNPagedLookasideList(&allocator->lookaside.nonpaged)
                                : ExAllocateFromPagedLookasideList(&allocator->lookaside.paged);
}

VOID lookaside_free(FixedAlloc* allocator, PVOID block) {
  if (is_nonpaged(allocator)) {
    ExFreeToNPagedLookasideList(&allocator->lookaside.nonpaged, block);
  } else {
    ExFreeToPagedLookasideList(&allocator->lookaside.paged, block);
  }
}

NTSTATUS init_fixed_alloc_item(PVOID item) { return FixedAllocInitialize(static_cast<FixedAlloc*>(item)); }

VOID cleanup_fixed_alloc_item(PVOID item, GvItemKind*) { FixedAllocCleanup(static_cast<FixedAlloc*>(item)); }

}  // namespace

GvItemKind gvMemUtilsFixedAllocs = {
    "gvMemUtilsFixedAllocs", &FIXED_ALLOC_MARKER, init_fixed_alloc_item, cleanup_fixed_alloc_item, 0, 0};
GVI_ITEM_KIND(gvMemUtilsFixedAllocs);

PVOID fixed_alloc(FixedAlloc* allocator) {
  PVOID block;
  FixedAllocCpuSlot* slot = current_cpu_slot(allocator);
  if (slot != nullptr && slot->head != nullptr) {
    // A test's injected failures reach blocks cached here too, as they reach the lookaside
    // list's parked ones; the block then stays cached.
    if (km::pool_injects_failure(allocator->tag)) return nullptr;
    block = pop_chain(allocator, slot);
  } else {
    block = lookaside_alloc(allocator);
  }
  if (block == nullptr) return nullptr;
  if ((allocator->flags & kFixedAllocZero) != 0) RtlZeroMemory(block, allocator->block_size);
  return block;
}

VOID fixed_free(FixedAlloc* allocator, PVOID block) {
  FixedAllocCpuSlot* slot = current_cpu_slot(allocator);
  if (slot != nullptr && slot->count < kFixedAllocCpuChainLimit) {
    push_chain(allocator, slot, block);
    return;
  }
  lookaside_free(allocator, block);
}

NTSTATUS FixedAllocInitialize(FixedAlloc* allocator) {
  if (is_nonpaged_type(allocator->pool_type)) allocator->state |= kFixedAllocNonPaged;

  if ((allocator->flags & kFixedAllocPerCpu) != 0) {
    // The allocators' kind may run before the utilities' module: the processor facts that decide
    // about caches are fixed here then.
    NTSTATUS status = Initialize_Utils();
    if (!NT_SUCCESS(status)) return status;
    if (PerCpuCachesAllowed() && is_nonpaged(allocator)) {
      auto* cache = static_cast<FixedAllocCpuCache*>(ExAllocatePoolWithTagPriority(
          mem_default_cache_aligned_pool_type(), sizeof(FixedAllocCpuCache), kCpuCacheTag, HighPoolPriority));
      if (cache == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
      RtlZeroMemory(cache, sizeof(FixedAllocCpuCache));
      allocator->cpu_cache = cache;
    } else {
      allocator->flags &= ~kFixedAllocPerCpu;
    }
  }

  SIZE_T entry_size = allocator->block_size;
  if ((allocator->flags & kFixedAllocPerCpu) != 0) entry_size = std::max<SIZE_T>(entry_size, kChainLink);
  if (is_nonpaged(allocator)) {
    ExInitializeNPagedLookasideList(&allocator->lookaside.nonpaged, nullptr, nullptr, mem_nonpaged_lookaside_flags(),
                                    entry_size, allocator->tag, 0);
  } else {
    ExInitializePagedLookasideList(&allocator->lookaside.paged, nullptr, nullptr, 0, entry_size, allocator->tag, 0);
  }

  allocator->state |= kFixedAllocSetUp;
  return STATUS_SUCCESS;
}

VOID FixedAllocCleanup(FixedAlloc* allocator) {
  if ((allocator->state & kFixedAllocSetUp) == 0) return;

  if ((allocator->flags & kFixedAllocPerCpu) != 0 && allocator->cpu_cache != nullptr) {
    for (FixedAllocCpuSlot& slot : allocator->cpu_cache->slots) {
      while (slot.head != nullptr) lookaside_free(allocator, pop_chain(allocator, &slot));
    }
    ExFreePoolWithTag(allocator->cpu_cache, kCpuCacheTag);
    allocator->cpu_cache = nullptr;
  }

  // Deleted the way the set-up created it: every type that is not non-paged made a paged list.
  if (is_nonpaged(allocator)) {
    ExDeleteNPagedLookasideList(&allocator->lookaside.nonpaged);
  } else {
    ExDeletePagedLookasideList(&allocator->lookaside.paged);
  }

  allocator->state &= ~kFixedAllocSetUp;
}
