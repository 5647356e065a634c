// Variable-size allocators. Owners that ask for size classes (and use the default non-paged pool
// at normal priority) share six fixed-size allocators for requests of up to 4096 bytes, so the
// many small and short-lived blocks of the drivers never reach the pool; every block of such an
// owner starts with an 8-byte header that tells mem_free_n where it goes back. Other owners get
// one pool block per request.
//
// Kernel mode: size-class owners and non-paged owners up to DISPATCH_LEVEL, paged owners up to
// APC_LEVEL.

#include <algorithm>
#include <cstdint>

#include "common/memory.h"
#include "km/rtl.h"
#include "km/status.h"

namespace {

// Each class's block holds the header and requests up to its capacity: 128, 256 ... 4096 bytes.
FixedAlloc size_classes[] = {
    {NonPagedPool, 136, km::pool_tag("tb01"), 0},  {NonPagedPool, 264, km::pool_tag("tb02"), 0},
    {NonPagedPool, 520, km::pool_tag("tb05"), 0},  {NonPagedPool, 1032, km::pool_tag("tb10"), 0},
    {NonPagedPool, 2056, km::pool_tag("tb20"), 0}, {NonPagedPool, 4104, km::pool_tag("tb40"), 0},
};

constexpr SIZE_T kHeader = sizeof(SizeClassHeader);

bool uses_size_classes(const VarAlloc* allocator) {
  return (allocator->flags & kVarAllocSizeClasses) != 0 && allocator->pool_kind == kVarAllocDefaultNonPaged &&
         allocator->priority == NormalPoolPriority;
}

// The smallest class that holds `size` bytes; null above 4096 bytes.
FixedAlloc* size_class_for(SIZE_T size) {
  for (FixedAlloc& size_class : size_classes) {
    if (size <= size_class.block_size - kHeader) return &size_class;
  }
  return nullptr;
}

POOL_TYPE resolve_pool_type(ULONG pool_kind) {
  switch (pool_kind) {
    case kVarAllocDefaultNonPaged:
      return mem_default_nonpaged_pool_type();
    case kVarAllocDefaultCacheAligned:
      return mem_default_cache_aligned_pool_type();
    default:
      return static_cast<POOL_TYPE>(pool_kind);
  }
}

NTSTATUS alloc_from_size_classes(const VarAlloc* allocator, SIZE_T size, PVOID* out) {
  PVOID block;
  FixedAlloc* size_class = size_class_for(size);
  if (size_class != nullptr) {
    block = fixed_alloc(size_class);
  } else {
    // An owner without the size limit may ask for a size whose header would wrap the count.
    if (size > SIZE_MAX - kHeader) return STATUS_INSUFFICIENT_RESOURCES;
    block = ExAllocatePoolWithTagPriority(mem_default_nonpaged_pool_type(), size + kHeader, allocator->tag,
                                          NormalPoolPriority);
  }
  if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  auto* header = static_cast<SizeClassHeader*>(block);
  header->size = static_cast<ULONG>(std::min<SIZE_T>(size, 0xFFFFFFFF));
  header->owner_tag = allocator->tag;
  PVOID bytes = header + 1;
  if ((allocator->flags & kVarAllocZero) != 0) RtlZeroMemory(bytes, size);
  *out = bytes;
  return STATUS_SUCCESS;
}

}  // namespace

GVI_FIXED_ALLOC("tb01", size_classes[0]);
GVI_FIXED_ALLOC("tb02", size_classes[1]);
GVI_FIXED_ALLOC("tb05", size_classes[2]);
GVI_FIXED_ALLOC("tb10", size_classes[3]);
GVI_FIXED_ALLOC("tb20", size_classes[4]);
GVI_FIXED_ALLOC("tb40", size_classes[5]);

NTSTATUS mem_alloc_n(const VarAlloc* allocator, SIZE_T size, PVOID* out) {
  if (size > kVarAllocLimit && (allocator->flags & kVarAllocNoLimit) == 0) return STATUS_INSUFFICIENT_RESOURCES;
  if (uses_size_classes(allocator)) return alloc_from_size_classes(allocator, size, out);

  const SIZE_T block_size = std::max<SIZE_T>(size, 1);
  PVOID block = ExAllocatePoolWithTagPriority(resolve_pool_type(allocator->pool_kind), block_size, allocator->tag,
                                              static_cast<EX_POOL_PRIORITY>(allocator->priority));
  if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  if ((allocator->flags & kVarAllocZero) != 0) RtlZeroMemory(block, block_size);
  *out = block;
  return STATUS_SUCCESS;
}

VOID mem_free_n(const VarAlloc* allocator, PVOID pointer) {
  if (!uses_size_classes(allocator)) {
    ExFreePoolWithTag(pointer, allocator->tag);
    return;
  }
  auto* header = static_cast<SizeClassHeader*>(pointer) - 1;
  FixedAlloc* size_class = size_class_for(header->size);
  if (size_class != nullptr) {
    fixed_free(size_class, header);
  } else {
    ExFreePoolWithTag(header, allocator->tag);
  }
}

NTSTATUS mem_realloc_n(const VarAlloc* allocator, SIZE_T old_size, SIZE_T new_size, PVOID* in_out) {
  if (in_out == nullptr || (*in_out == nullptr && old_size != 0)) return STATUS_INVALID_PARAMETER;
  PVOID old_block = *in_out;

  if (new_size == 0) {
    // A block of 0 bytes is a real block (mem_alloc_n hands one out), so it is freed too.
    if (old_block != nullptr) mem_free_n(allocator, old_block);
    *in_out = nullptr;
    return STATUS_SUCCESS;
  }
  if (new_size <= old_size) return STATUS_SUCCESS;

  PVOID new_block;
  NTSTATUS status = mem_alloc_n(allocator, new_size, &new_block);
  if (!NT_SUCCESS(status)) return status;  // the old block stays the caller's
  if (old_block != nullptr) {
    RtlCopyMemory(new_block, old_block, old_size);
    mem_free_n(allocator, old_block);
  }
  *in_out = new_block;
  return STATUS_SUCCESS;
}

const VarAlloc gTbanAlloc = {kVarAllocDefaultNonPaged, km::pool_tag("tban"), NormalPoolPriority,
                             kVarAllocZero | kVarAllocSizeClasses};
