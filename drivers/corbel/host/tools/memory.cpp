// The allocation exports: paged, zero-filled blocks from "tAtp", and non-paged blocks from "tAtn"
// for the packet pipeline, which zeroes only what it asks to have zeroed.
//
// Kernel mode: the paged exports up to APC_LEVEL, the non-paged ones up to DISPATCH_LEVEL.

#include "common/memory.h"

#include "corbel/tools.h"
#include "km/rtl.h"
#include "km/status.h"

namespace {

// The size classes serve only default non-paged owners: paged blocks come straight from pool.
const VarAlloc kPagedBlocks = {PagedPool, km::pool_tag("tAtp"), NormalPoolPriority,
                               kVarAllocZero | kVarAllocSizeClasses};
const VarAlloc kNonPagedBlocks = {kVarAllocDefaultNonPaged, km::pool_tag("tAtn"), NormalPoolPriority,
                                  kVarAllocSizeClasses};

NTSTATUS allocate(const VarAlloc* allocator, SIZE_T size, PVOID* block) {
  if (block == nullptr) return STATUS_INVALID_PARAMETER;
  return mem_alloc_n(allocator, size, block);
}

VOID release(const VarAlloc* allocator, PVOID block) {
  if (block != nullptr) mem_free_n(allocator, block);
}

}  // namespace

extern "C" {

NTSTATUS Tools_mem_alloc(SIZE_T size, PVOID* block) { return allocate(&kPagedBlocks, size, block); }

VOID Tools_mem_free(PVOID block) { release(&kPagedBlocks, block); }

NTSTATUS Tools_mem_alloc_n(SIZE_T size, PVOID* block) {
  NTSTATUS status = allocate(&kNonPagedBlocks, size, block);
  if (NT_SUCCESS(status)) RtlZeroMemory(*block, size);
  return status;
}

NTSTATUS Tools_mem_alloc_n_nozero(SIZE_T size, PVOID* block) { return allocate(&kNonPagedBlocks, size, block); }

VOID Tools_mem_free_n(PVOID block) { release(&kNonPagedBlocks, block); }

}  // extern "C"
