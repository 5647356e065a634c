// The bump allocator. Every size sum is checked: a request near 2^64 must fail, not wrap into a
// small chunk that the caller then overruns.

#include "support/mem_arena.h"

#include "km/status.h"

namespace {

// Every block that arena_alloc hands out from a chunk it already has starts at a multiple of 16
// from the chunk's data, unless the caller passes kArenaNoAlign.
constexpr ULONG64 kArenaAlignment = 16;
constexpr ULONG64 kChunkRounding = 4096;
// These are the defaults when arena_init gets no params: a minimum growth of 4096 bytes, a growth
// of half of what has been asked so far, and chunks rounded up to 4096.
constexpr MemArenaParams kDefaultParams = {4096, 1, kArenaRoundChunks};

// Blocks are never given back one at a time; chunks return to the allocator only in
// arena_free_all.
VOID arena_free_nothing(MemArena*, ULONG, PVOID) {}

constexpr MemArenaOps kArenaOps = {arena_alloc, arena_free_nothing};

// A chunk's data begins right after its header, so each chunk costs sizeof(MemArenaChunk) more
// than its capacity.
PVOID data_of(MemArenaChunk* chunk) { return chunk + 1; }

// The chunk size for a request, or false when the sizes do not fit in 64 bits.
bool chunk_size_for(const MemArena* arena, ULONG64 size, ULONG64* chunk_size) {
  const MemAllocClassOps* ops = arena->allocator->ops;
  const MemChunkSizeHint* hint = ops->chunk_size_hint != nullptr ? ops->chunk_size_hint(arena->allocator) : nullptr;
  // A hint with kMemChunkSizeHintUseSize replaces the whole computation below. arena_add_chunk
  // still checks that the request fits after the header.
  if (hint != nullptr && (hint->flags & kMemChunkSizeHintUseSize) != 0) {
    *chunk_size = hint->size;
    return true;
  }
  const MemArenaParams& params = arena->params;
  ULONG64 asked;
  // The growth follows the request plus every byte of chunk taken so far, so each new chunk is
  // larger than the last.
  if (__builtin_add_overflow(size, arena->total, &asked)) return false;
  // Shifting a 64-bit value by 64 or more is undefined, so a shift of 64 or more gives no growth
  // at all.
  const ULONG64 growth = params.growth_shift < 64 ? asked >> params.growth_shift : 0;
  ULONG64 result;
  // The size is the request, plus the larger of growth and minimum, plus the header. Each addition
  // can wrap, so each one is checked.
  if (__builtin_add_overflow(size, growth > params.min_chunk_size ? growth : params.min_chunk_size, &result) ||
      __builtin_add_overflow(result, sizeof(MemArenaChunk), &result)) {
    return false;
  }
  if ((params.flags & kArenaRoundChunks) != 0) {
    if (__builtin_add_overflow(result, kChunkRounding - 1, &result)) return false;
    // This rounds up to the next multiple of 4096, for example 4228 to 8192.
    result &= ~(kChunkRounding - 1);
  }
  *chunk_size = result;
  return true;
}

}  // namespace

VOID arena_init(MemArena* arena, MemAllocClass* allocator, const MemArenaParams* params) {
  arena->ops = &kArenaOps;
  arena->allocator = allocator;
  if (allocator->ops->add_reference != nullptr) allocator->ops->add_reference(allocator);
  arena->params = params != nullptr ? *params : kDefaultParams;
  arena->head = nullptr;
  arena->total = 0;
}

NTSTATUS arena_alloc(MemArena* arena, SIZE_T size, ULONG flags, PVOID* block) {
  MemArenaChunk* head = arena->head;
  if (head != nullptr) {
    ULONG64 offset = head->used;
    // The offset is aligned before the fit test, so the padding counts against the chunk's
    // capacity.
    if ((flags & kArenaNoAlign) == 0) offset = (offset + kArenaAlignment - 1) & ~(kArenaAlignment - 1);
    // This is written as a subtraction so that offset + size can never wrap. Only the head chunk
    // is tried; room left in older chunks is never used.
    if (offset <= head->capacity && size <= head->capacity - offset) {
      head->used = offset + size;
      *block = static_cast<UCHAR*>(data_of(head)) + offset;
      return STATUS_SUCCESS;
    }
  }
  return arena_add_chunk(arena, size, flags, block);
}

NTSTATUS arena_add_chunk(MemArena* arena, SIZE_T size, ULONG flags, PVOID* block) {
  ULONG64 chunk_size;
  // The second and third tests catch a hinted size smaller than a header, or one too small for the
  // request.
  if (!chunk_size_for(arena, size, &chunk_size) || chunk_size < sizeof(MemArenaChunk) ||
      size > chunk_size - sizeof(MemArenaChunk)) {
    return STATUS_INVALID_PARAMETER;
  }
  PVOID memory;
  // Of the arena's flags, only the kArenaAtDispatch bit reaches the allocator.
  NTSTATUS status = arena->allocator->ops->allocate(arena->allocator, chunk_size, flags & kArenaAtDispatch, &memory);
  if (!NT_SUCCESS(status)) return status;
  auto* chunk = static_cast<MemArenaChunk*>(memory);
  chunk->capacity = chunk_size - sizeof(MemArenaChunk);
  // The request takes the new chunk's data from offset 0, so it needs no alignment.
  chunk->used = size;
  chunk->next = arena->head;
  chunk->reserved = nullptr;
  arena->head = chunk;
  // This total feeds the growth term of the next chunk_size_for.
  arena->total += chunk_size;
  *block = data_of(chunk);
  return STATUS_SUCCESS;
}

VOID arena_free_all(MemArena* arena) {
  MemAllocClass* allocator = arena->allocator;
  // A null allocator marks an arena already emptied, so a second call does nothing.
  if (allocator == nullptr) return;  // emptied already
  while (arena->head != nullptr) {
    MemArenaChunk* chunk = arena->head;
    arena->head = chunk->next;
    allocator->ops->free(allocator, 0, chunk);
  }
  arena->total = 0;
  // This releases the reference that arena_init took, when the class counts references.
  if (allocator->ops->release != nullptr) allocator->ops->release(allocator);
  arena->allocator = nullptr;
}
