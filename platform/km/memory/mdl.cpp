// Memory descriptor lists. The stand-in has one address space and no paging, so an MDL's page
// numbers are the page addresses shifted down and every mapping is the buffer's own address; what
// the routines keep exact is the record itself (flags, offsets, counts, Size) and the rules about
// which MDLs may be mapped.

#include "km/mdl.h"

#include <atomic>
#include <string>
#include <vector>

#include "km/bugcheck.h"
#include "km/control/mdl.h"
#include "km/control/pool.h"
#include "km/irql.h"
#include "km/pool.h"

namespace km {
namespace {

constexpr ULONG kMdlTag = pool_tag("Mdl ");

std::atomic<bool> mappings_fail{false};
std::atomic<ULONG> last_priority{0};
// The MDLs of IoAllocateMdl are the live blocks of their tag, which the pool counts without a
// shared counter; those live when the kernel started (or at the last stop's report) are not the
// running kernel's.
std::atomic<uint64_t> mdls_before{0};

uint64_t live_mdl_blocks() { return control::pool_stats(kMdlTag).live_blocks; }

// MDLs of IoAllocateMdl not freed since the kernel started.
uint64_t live_mdls() {
  const uint64_t live = live_mdl_blocks();
  const uint64_t before = mdls_before.load();
  return live > before ? live - before : 0;
}

}  // namespace

void start_mdl_mappings() {
  mappings_fail.store(false);
  last_priority.store(0);
  mdls_before.store(live_mdl_blocks());
}

void stop_mdls(std::vector<std::string>& problems) {
  if (const uint64_t left = live_mdls(); left > 0) problems.push_back(std::to_string(left) + " MDL(s) still allocated");
  mdls_before.store(live_mdl_blocks());
}

}  // namespace km

namespace km::control {

void fail_mdl_mappings(bool on) { km::mappings_fail.store(on); }

ULONG last_mdl_mapping_priority() { return km::last_priority.load(); }

size_t live_mdl_count() { return static_cast<size_t>(km::live_mdls()); }

}  // namespace km::control

extern "C" {

PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN /*SecondaryBuffer*/, BOOLEAN /*ChargeQuota*/, PIRP Irp) {
  if (Irp != nullptr)
    km::bugcheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "IoAllocateMdl with an IRP (the stand-in has none)");
  const SIZE_T size = MmSizeOfMdl(VirtualAddress, Length);
  // Size is a CSHORT: larger buffers need more page numbers than one MDL can count.
  if (size > 0x7FFF) return nullptr;
  auto* mdl = static_cast<PMDL>(ExAllocatePoolWithTag(NonPagedPoolNx, size, km::kMdlTag));
  if (mdl == nullptr) return nullptr;
  *mdl = MDL{};
  mdl->Size = static_cast<CSHORT>(size);
  mdl->StartVa = PAGE_ALIGN(VirtualAddress);
  mdl->ByteOffset = BYTE_OFFSET(VirtualAddress);
  mdl->ByteCount = Length;
  return mdl;
}

VOID IoFreeMdl(PMDL Mdl) { ExFreePoolWithTag(Mdl, km::kMdlTag); }

SIZE_T MmSizeOfMdl(PVOID Base, SIZE_T Length) {
  return sizeof(MDL) + ADDRESS_AND_SIZE_TO_SPAN_PAGES(Base, Length) * sizeof(PFN_NUMBER);
}

VOID MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList) {
  PMDL mdl = MemoryDescriptorList;
  const ULONG_PTR pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(MmGetMdlVirtualAddress(mdl), mdl->ByteCount);
  PFN_NUMBER* frames = MmGetMdlPfnArray(mdl);
  const ULONG_PTR first = reinterpret_cast<ULONG_PTR>(mdl->StartVa) >> PAGE_SHIFT;
  for (ULONG_PTR i = 0; i < pages; ++i) frames[i] = first + i;
  mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
  mdl->MdlFlags = static_cast<CSHORT>(mdl->MdlFlags | MDL_SOURCE_IS_NONPAGED_POOL);
}

PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, MEMORY_CACHING_TYPE CacheType,
                                   PVOID /*RequestedAddress*/, ULONG BugCheckOnFailure, ULONG Priority) {
  km::require_irql_at_most(DISPATCH_LEVEL, "MmMapLockedPagesSpecifyCache above DISPATCH_LEVEL");
  PMDL mdl = MemoryDescriptorList;
  if (AccessMode != KernelMode || CacheType != MmCached) {
    km::bugcheck(DRIVER_VERIFIER_DETECTED_VIOLATION,
                 "MmMapLockedPagesSpecifyCache: the stand-in maps only in kernel mode, cached");
  }
  if ((mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL | MDL_PARTIAL)) == 0) {
    km::bugcheck(DRIVER_VERIFIER_DETECTED_VIOLATION,
                 "MmMapLockedPagesSpecifyCache of an MDL whose pages are not locked", reinterpret_cast<ULONG_PTR>(mdl));
  }
  km::last_priority.store(Priority);
  if (km::mappings_fail.load()) {
    if (BugCheckOnFailure) km::bugcheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "MmMapLockedPagesSpecifyCache failed");
    return nullptr;
  }
  if ((mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) == 0) {
    mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
    mdl->MdlFlags = static_cast<CSHORT>(mdl->MdlFlags | MDL_MAPPED_TO_SYSTEM_VA);
  }
  return mdl->MappedSystemVa;
}

VOID MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList) {
  PMDL mdl = MemoryDescriptorList;
  if ((mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) == 0 || BaseAddress != mdl->MappedSystemVa) {
    km::bugcheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "MmUnmapLockedPages of an address the MDL is not mapped at",
                 reinterpret_cast<ULONG_PTR>(mdl));
  }
  mdl->MdlFlags = static_cast<CSHORT>(mdl->MdlFlags & ~MDL_MAPPED_TO_SYSTEM_VA);
  mdl->MappedSystemVa = nullptr;
}

}  // extern "C"
