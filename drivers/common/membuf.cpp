// Growable scratch buffers. Most uses fit a page, which comes zero-filled from the "tbtf"
// fixed-size allocator; larger needs take exactly what they ask for from "tbtv". The content is
// scratch: growing discards it.
//
// Kernel mode: up to DISPATCH_LEVEL for a non-paged buffer, up to APC_LEVEL for a paged one.

#include "common/memory.h"
#include "km/status.h"

namespace {

constexpr SIZE_T kPageBuffer = 4096;

FixedAlloc page_buffers = {NonPagedPool, kPageBuffer, km::pool_tag("tbtf"), kFixedAllocZero};

const VarAlloc nonpaged_large_buffers = {kVarAllocDefaultNonPaged, km::pool_tag("tbtv"), NormalPoolPriority, 0};
const VarAlloc paged_large_buffers = {PagedPool, km::pool_tag("tbtv"), NormalPoolPriority, 0};

}  // namespace

GVI_FIXED_ALLOC("tbtf", page_buffers);

NTSTATUS membuf_reserve(MemBuf* buffer, SIZE_T size) {
  if (buffer->size >= size) return STATUS_SUCCESS;

  if (buffer->block == nullptr && size <= kPageBuffer) {
    PVOID block = fixed_alloc(&page_buffers);
    if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    buffer->block = block;
    buffer->size = kPageBuffer;
    buffer->allocator = &page_buffers;
    return STATUS_SUCCESS;
  }

  // Emptied first, so that a failed allocation leaves no stale block behind.
  membuf_free(buffer);
  const VarAlloc* allocator = buffer->paged == 1 ? &paged_large_buffers : &nonpaged_large_buffers;
  PVOID block;
  NTSTATUS status = mem_alloc_n(allocator, size, &block);
  if (!NT_SUCCESS(status)) return status;
  buffer->block = block;
  buffer->size = size;
  buffer->allocator = allocator;
  return STATUS_SUCCESS;
}

VOID membuf_free(MemBuf* buffer) {
  if (buffer->block != nullptr) {
    if (buffer->allocator == &page_buffers) {
      fixed_free(&page_buffers, buffer->block);
    } else {
      mem_free_n(static_cast<const VarAlloc*>(buffer->allocator), buffer->block);
    }
  }
  buffer->block = nullptr;
  buffer->size = 0;
  buffer->allocator = nullptr;
}
