// Memory descriptor lists: the MDL record in its x64 layout, its allocation, and the system
// addresses of the memory it describes.
#pragma once

#include <cstddef>

#include "km/thread.h"
#include "km/types.h"

#define PAGE_SIZE 0x1000
#define PAGE_SHIFT 12

#define PAGE_ALIGN(va) (reinterpret_cast<PVOID>(reinterpret_cast<ULONG_PTR>(va) & ~(ULONG_PTR{PAGE_SIZE} - 1)))
#define BYTE_OFFSET(va) (static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(va) & (PAGE_SIZE - 1)))
#define ADDRESS_AND_SIZE_TO_SPAN_PAGES(va, size) \
  ((BYTE_OFFSET(va) + static_cast<ULONG_PTR>(size) + (PAGE_SIZE - 1)) >> PAGE_SHIFT)

// An MDL is followed by one page frame number per page it spans; Size counts both.
struct MDL {
  MDL* Next;
  CSHORT Size;
  CSHORT MdlFlags;
  PEPROCESS Process;
  PVOID MappedSystemVa;
  PVOID StartVa;
  ULONG ByteCount;
  ULONG ByteOffset;
};
using PMDL = MDL*;
using PFN_NUMBER = ULONG_PTR;
static_assert(offsetof(MDL, Size) == 8);
static_assert(offsetof(MDL, MdlFlags) == 10);
static_assert(offsetof(MDL, Process) == 16);
static_assert(offsetof(MDL, MappedSystemVa) == 24);
static_assert(offsetof(MDL, StartVa) == 32);
static_assert(offsetof(MDL, ByteCount) == 40);
static_assert(offsetof(MDL, ByteOffset) == 44);
static_assert(sizeof(MDL) == 48);

#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
#define MDL_PAGES_LOCKED 0x0002
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004
#define MDL_ALLOCATED_FIXED_SIZE 0x0008
#define MDL_PARTIAL 0x0010
#define MDL_PARTIAL_HAS_BEEN_MAPPED 0x0020
#define MDL_IO_PAGE_READ 0x0040
#define MDL_WRITE_OPERATION 0x0080
#define MDL_LOCKED_PAGE_TABLES 0x0100
#define MDL_FREE_EXTRA_PTES 0x0200
#define MDL_DESCRIBES_AWE 0x0400
#define MDL_IO_SPACE 0x0800
#define MDL_NETWORK_HEADER 0x1000
#define MDL_MAPPING_CAN_FAIL 0x2000
#define MDL_PAGE_CONTENTS_INVARIANT 0x4000
#define MDL_INTERNAL 0x8000

#define MmGetMdlByteCount(mdl) ((mdl)->ByteCount)
#define MmGetMdlByteOffset(mdl) ((mdl)->ByteOffset)
#define MmGetMdlVirtualAddress(mdl) (static_cast<PVOID>(static_cast<PCHAR>((mdl)->StartVa) + (mdl)->ByteOffset))
#define MmGetMdlPfnArray(mdl) (reinterpret_cast<PFN_NUMBER*>((mdl) + 1))

enum MEMORY_CACHING_TYPE {
  MmNonCached = 0,
  MmCached = 1,
  MmWriteCombined = 2,
};

// The priority of a mapping, ORed with the MdlMapping* flags.
enum MM_PAGE_PRIORITY : ULONG {
  LowPagePriority = 0,
  NormalPagePriority = 16,
  HighPagePriority = 32,
};
#define MdlMappingNoWrite 0x80000000u
#define MdlMappingNoExecute 0x40000000u

struct IRP;
using PIRP = IRP*;

extern "C" {

// An MDL for the buffer, from non-paged pool (tag "Mdl "), or NULL when that fails. The stand-in
// has no I/O request packets: Irp must be NULL (a bug check otherwise); SecondaryBuffer and
// ChargeQuota then mean nothing, as on Windows. Up to DISPATCH_LEVEL.
PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota, PIRP Irp);
// Frees an MDL of IoAllocateMdl (only that one, not the MDLs linked after it).
VOID IoFreeMdl(PMDL Mdl);
// The bytes an MDL over Length bytes at Base takes: the record and one page number per page the
// range spans (0 pages for an empty range). Any IRQL.
SIZE_T MmSizeOfMdl(PVOID Base, SIZE_T Length);
// Completes an MDL over non-paged memory: its pages and their system address.
VOID MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList);
// The system address of the MDL's pages. Memory is all one address space here, so a mapping is
// the buffer's own address, flagged MDL_MAPPED_TO_SYSTEM_VA. While km::control::fail_mdl_mappings
// is on it fails: NULL, or a bug check when BugCheckOnFailure is set. The MDL must describe locked
// or non-paged memory, in kernel mode, cached (a bug check otherwise). Up to DISPATCH_LEVEL.
PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, MEMORY_CACHING_TYPE CacheType,
                                   PVOID RequestedAddress, ULONG BugCheckOnFailure, ULONG Priority);
VOID MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList);

}  // extern "C"

// The system address of the MDL's memory: the one it has when it is mapped or describes non-paged
// pool, else a new mapping (NULL when that fails). Priority is an MM_PAGE_PRIORITY ORed with the
// MdlMapping* flags.
inline PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority) {
  if ((Mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) != 0) return Mdl->MappedSystemVa;
  return MmMapLockedPagesSpecifyCache(Mdl, KernelMode, MmCached, nullptr, FALSE, Priority);
}
