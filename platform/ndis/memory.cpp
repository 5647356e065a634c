// NDIS's own memory blocks: non-paged pool under the caller's tag, so the pool's accounting,
// failure injection and leak report cover them.

#include "km/irql.h"
#include "km/pool.h"
#include "ndis/ndis.h"
#include "processes/kthread.h"

extern "C" {

NDIS_STATUS NdisAllocateMemoryWithTag(PVOID* VirtualAddress, UINT Length, ULONG Tag) {
  km::check_irql_at_most(DISPATCH_LEVEL, "NdisAllocateMemoryWithTag above DISPATCH_LEVEL");
  *VirtualAddress = Length == 0 ? nullptr : ExAllocatePoolWithTag(NonPagedPoolNx, Length, Tag);
  return *VirtualAddress != nullptr ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
}

VOID NdisFreeMemory(PVOID VirtualAddress, UINT /*Length*/, UINT /*MemoryFlags*/) {
  km::check_irql_at_most(DISPATCH_LEVEL, "NdisFreeMemory above DISPATCH_LEVEL");
  ExFreePool(VirtualAddress);
}

}  // extern "C"
