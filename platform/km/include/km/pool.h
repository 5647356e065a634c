// Kernel pool: tagged memory blocks for drivers. Kernel mode; non-paged pool up to
// DISPATCH_LEVEL, paged pool up to APC_LEVEL.
//
// Every block comes from the C heap (so AddressSanitizer sees overflows and use after free) with
// a header in front of the caller's bytes holding its tag, requested size and pool type. The pool
// also knows which blocks are live, so a free of anything else - a block freed already, a pointer
// that never came from pool - is caught before the header is read, and stops the process with
// BAD_POOL_CALLER as Windows would stop the machine. Live blocks and bytes are counted per tag,
// and tests can make chosen allocations fail (km/control/pool.h).
#pragma once

#include <string>

#include "km/types.h"

// A type is paged when its low bit is set; the bit of value 4 asks for cache alignment (64 bytes
// instead of the usual 16); the session and no-execute bits change nothing in the stand-in.
enum POOL_TYPE {
  NonPagedPool = 0,
  NonPagedPoolExecute = NonPagedPool,
  PagedPool = 1,
  NonPagedPoolMustSucceed = 2,
  NonPagedPoolCacheAligned = 4,
  PagedPoolCacheAligned = 5,
  NonPagedPoolCacheAlignedMustS = 6,
  NonPagedPoolSession = 32,
  PagedPoolSession = 33,
  NonPagedPoolMustSucceedSession = 34,
  NonPagedPoolCacheAlignedSession = 36,
  PagedPoolCacheAlignedSession = 37,
  NonPagedPoolCacheAlignedMustSSession = 38,
  NonPagedPoolNx = 512,
  NonPagedPoolNxCacheAligned = 516,
  NonPagedPoolSessionNx = 544,
};

// The no-execute bit of a pool type, also accepted as a lookaside list flag.
#define POOL_NX_ALLOCATION 512

// The stand-in never runs short of memory, so priorities change nothing; the special-pool
// variants are accepted as plain priorities (AddressSanitizer already guards both ends of every
// block).
enum EX_POOL_PRIORITY {
  LowPoolPriority = 0,
  LowPoolPrioritySpecialPoolOverrun = 8,
  LowPoolPrioritySpecialPoolUnderrun = 9,
  NormalPoolPriority = 16,
  NormalPoolPrioritySpecialPoolOverrun = 24,
  NormalPoolPrioritySpecialPoolUnderrun = 25,
  HighPoolPriority = 32,
  HighPoolPrioritySpecialPoolOverrun = 40,
  HighPoolPrioritySpecialPoolUnderrun = 41,
};

extern "C" {
// A size of 0 gives a valid block with no usable bytes. NULL when the allocation fails (only
// requests above 4 GiB, a real shortage of host memory, or an injected failure).
PVOID ExAllocatePoolWithTag(POOL_TYPE pool_type, SIZE_T number_of_bytes, ULONG tag);
PVOID ExAllocatePoolWithTagPriority(POOL_TYPE pool_type, SIZE_T number_of_bytes, ULONG tag, EX_POOL_PRIORITY priority);
// Tags the block "None".
PVOID ExAllocatePool(POOL_TYPE pool_type, SIZE_T number_of_bytes);
// The tag must be the one the block was allocated with; a tag of 0 skips that check, as
// ExFreePool does.
VOID ExFreePoolWithTag(PVOID p, ULONG tag);
VOID ExFreePool(PVOID p);
}

namespace km {

// The tag whose bytes in memory, lowest address first, are the four characters as written: the
// way a pool dump shows it. Windows driver source writes the same tag as a multi-character
// literal with the characters reversed, so pool_tag("Tb01") == '10bT'.
constexpr ULONG pool_tag(const char (&text)[5]) {
  return static_cast<ULONG>(static_cast<UCHAR>(text[0])) | static_cast<ULONG>(static_cast<UCHAR>(text[1])) << 8 |
         static_cast<ULONG>(static_cast<UCHAR>(text[2])) << 16 | static_cast<ULONG>(static_cast<UCHAR>(text[3])) << 24;
}

// The tag of the buffers the Rtl routines allocate for their callers (strings, SID and GUID texts,
// registry strings), which RtlFree*String releases.
constexpr ULONG kRtlStringTag = pool_tag("RtlS");

// The tag's four characters, lowest byte first; a byte that is not printable ASCII shows as
// \xNN.
std::string tag_text(ULONG tag);

constexpr bool is_paged_pool(POOL_TYPE type) { return (type & 1) != 0; }
constexpr bool is_cache_aligned_pool(POOL_TYPE type) { return (type & 4) != 0; }

// Stops with a bug check when pool of this type cannot be touched at the current IRQL: paged pool
// above APC_LEVEL, any pool above DISPATCH_LEVEL. `routine` and `address` (0 when there is none
// yet) name the access in the message. For the pool's own routines and lookaside lists.
void require_pool_irql(POOL_TYPE type, const char* routine, ULONG tag, const void* address);

// Whether an injected failure (km/control/pool.h) fails an allocation of `tag` now; a yes is
// counted as a failure of the tag. The pool's allocation routines ask this themselves; lookaside
// lists ask it when they hand out a parked block, which never reaches the pool, so that a test's
// injected failures reach drivers whichever way their blocks come.
bool pool_injects_failure(ULONG tag);

}  // namespace km
