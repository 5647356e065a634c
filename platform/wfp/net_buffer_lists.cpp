// The filtering platform's list routines: thin checks over the NDIS stand-in, with the platform's
// own pools standing in for a NULL pool handle.

#include "wfp/net_buffer_lists.h"

#include "km/bugcheck.h"
#include "km/irql.h"
#include "processes/kthread.h"

namespace km {

// Both getters supply the pools used whenever a caller passes a NULL handle; the tests count what
// they hand out under the platform's own pool tag.
NDIS_HANDLE platform_list_pool();    // platform/ndis
NDIS_HANDLE platform_buffer_pool();  // platform/ndis
// Gets the pool chosen below with the caller's MDL chain, offset and length; the tests show it
// refusing a range past the chain's end and reporting a refused block as
// STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS allocate_described_list(NDIS_HANDLE handle, USHORT context_size, USHORT context_backfill, PMDL chain,
                                 ULONG offset, SIZE_T length, const char* what, PNET_BUFFER_LIST* list);
// Each call adds one reference; the tests show a list freed while referenced, or dereferenced
// without a reference, stopping the system.
void reference_list(PNET_BUFFER_LIST list);
void dereference_list(PNET_BUFFER_LIST list);

}  // namespace km

extern "C" {

NTSTATUS FwpsAllocateCloneNetBufferList0(PNET_BUFFER_LIST originalNetBufferList, NDIS_HANDLE netBufferListPoolHandle,
                                         NDIS_HANDLE netBufferPoolHandle, ULONG allocateCloneFlags,
                                         PNET_BUFFER_LIST* netBufferList) {
  // Cloning is allowed up to DISPATCH_LEVEL, so this check comes before any argument is used.
  km::check_irql_at_most(DISPATCH_LEVEL, "FwpsAllocateCloneNetBufferList0 above DISPATCH_LEVEL");
  // Checked before the store below, because a NULL output leaves nowhere to write the result.
  if (netBufferList == nullptr) return STATUS_INVALID_PARAMETER;
  *netBufferList = nullptr;
  // A clone needs a first net buffer to copy, and only flags of 0 are accepted.
  if (originalNetBufferList == nullptr || originalNetBufferList->FirstNetBuffer == nullptr || allocateCloneFlags != 0)
    return STATUS_INVALID_PARAMETER;
  // Each NULL handle is replaced on its own, so a caller may pass one pool and let the platform
  // supply the other.
  NDIS_HANDLE lists = netBufferListPoolHandle != nullptr ? netBufferListPoolHandle : km::platform_list_pool();
  NDIS_HANDLE buffers = netBufferPoolHandle != nullptr ? netBufferPoolHandle : km::platform_buffer_pool();
  *netBufferList = NdisAllocateCloneNetBufferList(originalNetBufferList, lists, buffers, 0);
  // A NULL clone means a pool refused a block; the output already holds that NULL.
  return *netBufferList != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

VOID FwpsFreeCloneNetBufferList0(PNET_BUFFER_LIST netBufferList, ULONG freeCloneFlags) {
  km::check_irql_at_most(DISPATCH_LEVEL, "FwpsFreeCloneNetBufferList0 above DISPATCH_LEVEL");
  // Bad flags on allocation return an error, but on free they stop the system.
  if (freeCloneFlags != 0)
    km::bugcheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "FwpsFreeCloneNetBufferList0 with flags other than 0");
  NdisFreeCloneNetBufferList(netBufferList, 0);
}

NTSTATUS FwpsAllocateNetBufferAndNetBufferList0(NDIS_HANDLE poolHandle, USHORT contextSize, USHORT contextBackFill,
                                                PMDL mdlChain, ULONG dataOffset, SIZE_T dataLength,
                                                PNET_BUFFER_LIST* netBufferList) {
  km::check_irql_at_most(DISPATCH_LEVEL, "FwpsAllocateNetBufferAndNetBufferList0 above DISPATCH_LEVEL");
  if (netBufferList == nullptr) return STATUS_INVALID_PARAMETER;
  *netBufferList = nullptr;
  // Only a list pool is chosen here; NULL means the platform's list pool.
  NDIS_HANDLE pool = poolHandle != nullptr ? poolHandle : km::platform_list_pool();
  return km::allocate_described_list(pool, contextSize, contextBackFill, mdlChain, dataOffset, dataLength,
                                     "a list allocation from a handle that is no list pool", netBufferList);
}

VOID FwpsFreeNetBufferList0(PNET_BUFFER_LIST netBufferList) {
  km::check_irql_at_most(DISPATCH_LEVEL, "FwpsFreeNetBufferList0 above DISPATCH_LEVEL");
  NdisFreeNetBufferList(netBufferList);
}

// intendToModify is ignored: each call adds exactly one reference.
VOID FwpsReferenceNetBufferList0(PNET_BUFFER_LIST netBufferList, BOOLEAN /*intendToModify*/) {
  km::check_irql_at_most(DISPATCH_LEVEL, "FwpsReferenceNetBufferList0 above DISPATCH_LEVEL");
  km::reference_list(netBufferList);
}

// dispatchLevel is ignored; the IRQL is checked directly rather than taken from the caller's hint.
VOID FwpsDereferenceNetBufferList0(PNET_BUFFER_LIST netBufferList, BOOLEAN /*dispatchLevel*/) {
  km::check_irql_at_most(DISPATCH_LEVEL, "FwpsDereferenceNetBufferList0 above DISPATCH_LEVEL");
  km::dereference_list(netBufferList);
}

}  // extern "C"
