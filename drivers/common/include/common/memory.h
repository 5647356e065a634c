// The library's allocators: fixed-size allocators (lookaside lists with lock-free per-processor
// caches in front), variable-size allocators that serve small requests from six shared size
// classes, growable scratch buffers, and the module that fixes the system's default pool types.
//
// Every allocation goes through the kernel's pool routines with a four-character tag that names
// its owner, so the pool's accounting and failure injection see all of it.
//
// Kernel mode. Fixed-size allocators and size-class owners up to DISPATCH_LEVEL (paged ones up to
// APC_LEVEL); their set-up and clean-up, and the module, at PASSIVE_LEVEL during start and stop.
#pragma once

#include "common/auto_init.h"
#include "km/lookaside.h"
#include "km/pool.h"
#include "km/types.h"

// ---- Fixed-size allocators

// FixedAlloc.flags.
constexpr ULONG kFixedAllocZero = 1;    // zero the whole block on every allocation
constexpr ULONG kFixedAllocPerCpu = 4;  // keep per-processor caches (cleared by the set-up when not allowed)

// FixedAlloc.state.
constexpr UCHAR kFixedAllocNonPaged = 1;
constexpr UCHAR kFixedAllocSetUp = 2;

// One processor's cache: a chain of free blocks linked through their first 8 bytes. A slot fills
// a cache line, so processors never write to each other's lines.
struct FixedAllocCpuSlot {
  PVOID head;
  ULONG count;
  UCHAR reserved[64 - sizeof(PVOID) - sizeof(ULONG)];
};
static_assert(sizeof(FixedAllocCpuSlot) == 64);

// Slot i serves the processor numbered i in its group. A chain holds at most
// kFixedAllocCpuChainLimit blocks; what is freed beyond that goes to the lookaside list, so one
// processor that frees more than it takes cannot hoard memory.
constexpr ULONG kFixedAllocCpuSlots = 64;
constexpr ULONG kFixedAllocCpuChainLimit = 50;
struct FixedAllocCpuCache {
  FixedAllocCpuSlot slots[kFixedAllocCpuSlots];
};
static_assert(sizeof(FixedAllocCpuCache) == 4096);

// One static record per block size and owner.
struct FixedAlloc {
  POOL_TYPE pool_type;  // 0, 1 and 2 occur
  ULONG64 block_size;   // bytes; includes the 16-byte header for object classes
  ULONG tag;
  ULONG flags;
  UCHAR state;
  union {
    NPAGED_LOOKASIDE_LIST nonpaged;
    PAGED_LOOKASIDE_LIST paged;
  } lookaside;
  FixedAllocCpuCache* cpu_cache;
};

// Takes one raw block: from the current processor's chain when the per-processor path applies
// (flag kFixedAllocPerCpu, exactly DISPATCH_LEVEL, caches allowed system-wide, processor below
// 64), else from the lookaside list. Null when no memory is left.
PVOID fixed_alloc(FixedAlloc* allocator);
// Gives a block back: onto the current processor's chain while it holds fewer than 50 blocks (same
// conditions), else to the lookaside list, or to the pool when the list is full.
VOID fixed_free(FixedAlloc* allocator, PVOID block);

// The item routines of the kind "gvMemUtilsFixedAllocs".
NTSTATUS FixedAllocInitialize(FixedAlloc* allocator);
VOID FixedAllocCleanup(FixedAlloc* allocator);

// The kind that sets up every fixed-size allocator of the driver before any other module runs,
// and the marker its items carry.
extern GvItemKind gvMemUtilsFixedAllocs;
extern const UCHAR FIXED_ALLOC_MARKER;

// Registers a fixed-size allocator as an item of "gvMemUtilsFixedAllocs" under `name` (its tag).
#define GVI_FIXED_ALLOC(name, allocator) GVI_ITEM((name), &FIXED_ALLOC_MARKER, &(allocator))

// ---- Variable-size allocators

// VarAlloc.pool_kind: these two stand for the defaults fixed by InitializeMemUtils; any other
// value is itself the pool type.
constexpr ULONG kVarAllocDefaultNonPaged = 0;
constexpr ULONG kVarAllocDefaultCacheAligned = 4;

// VarAlloc.flags.
constexpr ULONG kVarAllocZero = 1;         // zero the requested bytes
constexpr ULONG kVarAllocSizeClasses = 2;  // serve requests up to 4096 bytes from the size classes
constexpr ULONG kVarAllocNoLimit = 8;      // lift the 512 MB limit

// Requests above this fail unless the owner has kVarAllocNoLimit: no routine of the drivers has a
// reason to ask for more, so a larger size is a corrupt length.
constexpr SIZE_T kVarAllocLimit = 0x20000000;

// One static record per use.
struct VarAlloc {
  ULONG pool_kind;
  ULONG tag;
  ULONG priority;  // EX_POOL_PRIORITY: 16 normal, 32 high
  ULONG flags;
};

// The 8 bytes in front of what a size-class owner hands out.
struct SizeClassHeader {
  ULONG size;  // as requested, clipped to 0xFFFFFFFF
  ULONG owner_tag;
};
static_assert(sizeof(SizeClassHeader) == 8);

// Blocks of at least `size` bytes (a zero size still gives a valid block).
// STATUS_INSUFFICIENT_RESOURCES when the size is above the limit or memory is short; the out
// pointer is written only on success.
NTSTATUS mem_alloc_n(const VarAlloc* allocator, SIZE_T size, PVOID* out);
VOID mem_free_n(const VarAlloc* allocator, PVOID pointer);
// Grows a block (new block, old bytes copied, old block freed), frees it for a new size of 0, and
// keeps it for a smaller or equal size.
NTSTATUS mem_realloc_n(const VarAlloc* allocator, SIZE_T old_size, SIZE_T new_size, PVOID* in_out);

// "tban": the library's general-purpose allocator. Its helpers hand out blocks from it (split
// arrays, SIDs, subscriber arrays, thread records) and their callers free them there.
extern const VarAlloc gTbanAlloc;

// ---- Scratch buffers

// A growable buffer whose content is not kept when it grows.
struct MemBuf {
  ULONG paged;  // 1: buffers larger than a page come from paged pool
  PVOID block;
  ULONG64 size;
  const void* allocator;  // the "tbtf" FixedAlloc or one of the two "tbtv" VarAllocs
};

// Makes the buffer hold at least `size` bytes. On failure the buffer is empty.
NTSTATUS membuf_reserve(MemBuf* buffer, SIZE_T size);
VOID membuf_free(MemBuf* buffer);

// ---- The module

// The module step "InitializeMemUtils": fixes the default pool types from the system's version.
NTSTATUS InitializeMemUtils();
VOID CleanupMemUtils();

// The defaults it fixed: NonPagedPoolNx, NonPagedPoolNxCacheAligned and POOL_NX_ALLOCATION on
// Windows 8 and later; NonPagedPool, NonPagedPoolCacheAligned and 0 before.
POOL_TYPE mem_default_nonpaged_pool_type();
POOL_TYPE mem_default_cache_aligned_pool_type();
ULONG mem_nonpaged_lookaside_flags();
