// MemArena: a bump allocator over an allocator class, for the many small blocks of one packet's
// processing. Blocks are handed out from the most recent chunk and never freed one by one;
// arena_free_all gives every chunk back at once, when the owner is done.
//
// Not locked: one owner uses an arena at a time. Kernel mode, up to DISPATCH_LEVEL (the class's
// limit).
#pragma once

#include "km/types.h"
#include "support/alloc_class.h"

struct MemArena;

// The flags of arena_alloc and arena_add_chunk.
constexpr ULONG kArenaAtDispatch = 1;  // the caller is at DISPATCH_LEVEL (passed to the class)
constexpr ULONG kArenaNoAlign = 2;     // do not round the offset up to a multiple of 16

// MemArenaParams.flags.
constexpr ULONG kArenaRoundChunks = 1;  // round chunk sizes up to a multiple of 4096

struct MemArenaParams {
  ULONG64 min_chunk_size;  // default 4096
  ULONG growth_shift;      // default 1: a new chunk has room for half of all asked so far
  ULONG flags;             // default kArenaRoundChunks
};

// The 32 bytes in front of a chunk's data.
struct MemArenaChunk {
  ULONG64 capacity;  // bytes of data
  ULONG64 used;
  MemArenaChunk* next;  // the chunk made before this one
  PVOID reserved;
};
static_assert(sizeof(MemArenaChunk) == 32);

struct MemArenaOps {
  NTSTATUS (*allocate)(MemArena* arena, SIZE_T size, ULONG flags, PVOID* block);
  VOID (*free)(MemArena* arena, ULONG flags, PVOID block);  // does nothing
};

struct MemArena {
  const MemArenaOps* ops;
  MemAllocClass* allocator;
  MemArenaParams params;
  MemArenaChunk* head;  // the most recent chunk
  ULONG64 total;        // bytes of all chunks, heads included
};

// Sets the arena up empty over the class (taking a reference when the class counts them), with
// the parameters given or the defaults.
VOID arena_init(MemArena* arena, MemAllocClass* allocator, const MemArenaParams* params);

// `size` bytes from the head chunk, at its used size rounded up to 16 (unless kArenaNoAlign),
// while they fit; otherwise from a new chunk (arena_add_chunk).
NTSTATUS arena_alloc(MemArena* arena, SIZE_T size, ULONG flags, PVOID* block);

// A new head chunk with `size` bytes in use at its start, which *block receives. Its size is the
// class's hint, or the request plus room for growth (see MemArenaParams); a size that cannot hold
// the request with the chunk's head gives STATUS_INVALID_PARAMETER, and the class's failure is
// returned as it is.
NTSTATUS arena_add_chunk(MemArena* arena, SIZE_T size, ULONG flags, PVOID* block);

// Gives every chunk back to the class and lets the class go; the arena is empty and has no class
// (so a second call does nothing).
VOID arena_free_all(MemArena* arena);
