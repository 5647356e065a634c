// Lookaside lists: caches of fixed-size pool blocks that spare a driver the pool on every
// allocation. Kernel mode; non-paged lists up to DISPATCH_LEVEL, paged lists up to APC_LEVEL.
//
// A freed entry is parked on the list while the list holds fewer than Depth entries, and goes to
// the list's free routine otherwise; an allocation takes a parked entry first and calls the
// list's allocate routine when there is none. Parked entries are still allocated pool blocks (the
// pool's accounting counts them as live) and are poisoned for AddressSanitizer, all but the first
// 8 bytes that link them, so a driver touching an entry it gave back is caught.
//
// Windows adjusts each list's depth once a second from its hit rate, between 4 and 256. The
// stand-in keeps the depth fixed so that a test sees the same blocks go back to the pool on every
// run: the requested depth, or 4 (where Windows starts every list) when the caller passes 0.
// MaximumDepth reads 256, Windows's ceiling (or the requested depth when higher), and nothing
// moves towards it. The low default also means most freed entries really return to the heap,
// where AddressSanitizer watches them for use after free.
//
// Not cache-aligned as on 64-bit Windows: drivers embed these lists in records that come from
// 16-byte aligned pool, where a stricter alignment would be a lie.
#pragma once

#include "km/pool.h"
#include "km/status.h"
#include "km/types.h"

struct LOOKASIDE_LIST_EX;
using PLOOKASIDE_LIST_EX = LOOKASIDE_LIST_EX*;

using ALLOCATE_FUNCTION = PVOID(POOL_TYPE pool_type, SIZE_T number_of_bytes, ULONG tag);
using PALLOCATE_FUNCTION = ALLOCATE_FUNCTION*;
using FREE_FUNCTION = VOID(PVOID buffer);
using PFREE_FUNCTION = FREE_FUNCTION*;
using ALLOCATE_FUNCTION_EX = PVOID(POOL_TYPE pool_type, SIZE_T number_of_bytes, ULONG tag,
                                   PLOOKASIDE_LIST_EX lookaside);
using PALLOCATE_FUNCTION_EX = ALLOCATE_FUNCTION_EX*;
using FREE_FUNCTION_EX = VOID(PVOID buffer, PLOOKASIDE_LIST_EX lookaside);
using PFREE_FUNCTION_EX = FREE_FUNCTION_EX*;

// ExInitializeLookasideListEx flags. The stand-in has no structured exceptions to raise, so
// RAISE_ON_FAIL is refused with STATUS_NOT_SUPPORTED; allocations that fail return NULL.
#define EX_LOOKASIDE_LIST_EX_FLAGS_RAISE_ON_FAIL 0x00000001
#define EX_LOOKASIDE_LIST_EX_FLAGS_FAIL_NO_RAISE 0x00000002

namespace km {

// Where a lookaside list parks its entries. Windows keeps an interlocked SLIST here; the stand-in
// keeps a chain through the entries' first 8 bytes and its length, under a one-word lock held for
// a few instructions. Plain integers, so that a list stays a plain record drivers may zero before
// initializing it.
struct LookasideListHead {
  SINGLE_LIST_ENTRY chain;
  ULONG count;
  ULONG lock;
};

}  // namespace km

// The counters are Windows's: AllocateMisses counts allocations that found no parked entry and
// FreeMisses frees that found the list full (the Hits names are the same words, as on Windows).
struct GENERAL_LOOKASIDE {
  km::LookasideListHead ListHead;
  USHORT Depth;
  USHORT MaximumDepth;
  ULONG TotalAllocates;
  union {
    ULONG AllocateMisses;
    ULONG AllocateHits;
  };
  ULONG TotalFrees;
  union {
    ULONG FreeMisses;
    ULONG FreeHits;
  };
  POOL_TYPE Type;
  ULONG Tag;
  ULONG Size;
  union {
    PALLOCATE_FUNCTION_EX AllocateEx;
    PALLOCATE_FUNCTION Allocate;
  };
  union {
    PFREE_FUNCTION_EX FreeEx;
    PFREE_FUNCTION Free;
  };
};
using PGENERAL_LOOKASIDE = GENERAL_LOOKASIDE*;
using GENERAL_LOOKASIDE_POOL = GENERAL_LOOKASIDE;

struct NPAGED_LOOKASIDE_LIST {
  GENERAL_LOOKASIDE L;
};
using PNPAGED_LOOKASIDE_LIST = NPAGED_LOOKASIDE_LIST*;

struct PAGED_LOOKASIDE_LIST {
  GENERAL_LOOKASIDE L;
};
using PPAGED_LOOKASIDE_LIST = PAGED_LOOKASIDE_LIST*;

struct LOOKASIDE_LIST_EX {
  GENERAL_LOOKASIDE_POOL L;
};

extern "C" {
// NULL routines mean the pool's (ExAllocatePoolWithTag, ExFreePool). The only flag honoured is
// POOL_NX_ALLOCATION (the list's Type becomes NonPagedPoolNx); others are accepted and ignored.
// Entries smaller than the 8-byte link are grown to it; an entry size that does not fit the
// 32-bit Size field is a bug check. Depth 0 means the system's default (see above).
VOID ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside, PALLOCATE_FUNCTION allocate, PFREE_FUNCTION free,
                                     ULONG flags, SIZE_T size, ULONG tag, USHORT depth);
// Hands every parked entry to the list's free routine.
VOID ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside);
PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside);
VOID ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside, PVOID entry);

VOID ExInitializePagedLookasideList(PPAGED_LOOKASIDE_LIST lookaside, PALLOCATE_FUNCTION allocate, PFREE_FUNCTION free,
                                    ULONG flags, SIZE_T size, ULONG tag, USHORT depth);
VOID ExDeletePagedLookasideList(PPAGED_LOOKASIDE_LIST lookaside);
PVOID ExAllocateFromPagedLookasideList(PPAGED_LOOKASIDE_LIST lookaside);
VOID ExFreeToPagedLookasideList(PPAGED_LOOKASIDE_LIST lookaside, PVOID entry);

// Paged or non-paged by pool_type. STATUS_NOT_SUPPORTED for
// EX_LOOKASIDE_LIST_EX_FLAGS_RAISE_ON_FAIL, STATUS_INVALID_PARAMETER for flags that are not defined
// above.
NTSTATUS ExInitializeLookasideListEx(PLOOKASIDE_LIST_EX lookaside, PALLOCATE_FUNCTION_EX allocate,
                                     PFREE_FUNCTION_EX free, POOL_TYPE pool_type, ULONG flags, SIZE_T size, ULONG tag,
                                     USHORT depth);
VOID ExDeleteLookasideListEx(PLOOKASIDE_LIST_EX lookaside);
PVOID ExAllocateFromLookasideListEx(PLOOKASIDE_LIST_EX lookaside);
VOID ExFreeToLookasideListEx(PLOOKASIDE_LIST_EX lookaside, PVOID entry);
}
