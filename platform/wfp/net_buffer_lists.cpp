// The filtering platform's list routines: thin checks over the NDIS stand-in, with the platform's
// own pools standing in for a NULL pool handle.

#include "wfp/net_buffer_lists.h"

#include "km/bugcheck.h"
#include "km/irql.h"

namespace km {

NDIS_HANDLE platform_list_pool();    // platform/ndis
NDIS_HANDLE platform_buffer_pool();  // platform/ndis
bool allocates_net_buffer(NDIS_HANDLE list_pool);
void reference_list(PNET_BUFFER_LIST list);
void dereference_list(PNET_BUFFER_LIST list);

}  // namespace km

extern "C" {

NTSTATUS FwpsAllocateCloneNetBufferList0(PNET_BUFFER_LIST originalNetBufferList, NDIS_HANDLE netBufferListPoolHandle,
                                         NDIS_HANDLE netBufferPoolHandle, ULONG allocateCloneFlags,
                                         PNET_BUFFER_LIST* netBufferList) {
  km::require_irql_at_most(DISPATCH_LEVEL, "FwpsAllocateCloneNetBufferList0 above DISPATCH_LEVEL");
  if (netBufferList == nullptr) return STATUS_INVALID_PARAMETER;
  *netBufferList = nullptr;
  if (originalNetBufferList == nullptr || originalNetBufferList->FirstNetBuffer == nullptr || allocateCloneFlags != 0)
    return STATUS_INVALID_PARAMETER;
  NDIS_HANDLE lists = netBufferListPoolHandle != nullptr ? netBufferListPoolHandle : km::platform_list_pool();
  NDIS_HANDLE buffers = netBufferPoolHandle != nullptr ? netBufferPoolHandle : km::platform_buffer_pool();
  *netBufferList = NdisAllocateCloneNetBufferList(originalNetBufferList, lists, buffers, 0);
  return *netBufferList != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

VOID FwpsFreeCloneNetBufferList0(PNET_BUFFER_LIST netBufferList, ULONG freeCloneFlags) {
  km::require_irql_at_most(DISPATCH_LEVEL, "FwpsFreeCloneNetBufferList0 above DISPATCH_LEVEL");
  if (freeCloneFlags != 0)
    km::bugcheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "FwpsFreeCloneNetBufferList0 with flags other than 0");
  NdisFreeCloneNetBufferList(netBufferList, 0);
}

NTSTATUS FwpsAllocateNetBufferAndNetBufferList0(NDIS_HANDLE poolHandle, USHORT contextSize, USHORT contextBackFill,
                                                PMDL mdlChain, ULONG dataOffset, SIZE_T dataLength,
                                                PNET_BUFFER_LIST* netBufferList) {
  km::require_irql_at_most(DISPATCH_LEVEL, "FwpsAllocateNetBufferAndNetBufferList0 above DISPATCH_LEVEL");
  if (netBufferList == nullptr) return STATUS_INVALID_PARAMETER;
  *netBufferList = nullptr;
  NDIS_HANDLE pool = poolHandle != nullptr ? poolHandle : km::platform_list_pool();
  // NDIS answers NULL alike for refused arguments and a failed allocation: the arguments are
  // checked first, so a NULL after them is the allocation's.
  if (!km::allocates_net_buffer(pool)) return STATUS_INVALID_PARAMETER;
  SIZE_T chain_bytes = 0;
  for (PMDL mdl = mdlChain; mdl != nullptr; mdl = mdl->Next) chain_bytes += mdl->ByteCount;
  if (dataOffset > chain_bytes || dataLength > chain_bytes - dataOffset) return STATUS_INVALID_PARAMETER;
  *netBufferList =
      NdisAllocateNetBufferAndNetBufferList(pool, contextSize, contextBackFill, mdlChain, dataOffset, dataLength);
  return *netBufferList != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

VOID FwpsFreeNetBufferList0(PNET_BUFFER_LIST netBufferList) {
  km::require_irql_at_most(DISPATCH_LEVEL, "FwpsFreeNetBufferList0 above DISPATCH_LEVEL");
  NdisFreeNetBufferList(netBufferList);
}

VOID FwpsReferenceNetBufferList0(PNET_BUFFER_LIST netBufferList, BOOLEAN /*intendToModify*/) {
  km::require_irql_at_most(DISPATCH_LEVEL, "FwpsReferenceNetBufferList0 above DISPATCH_LEVEL");
  km::reference_list(netBufferList);
}

VOID FwpsDereferenceNetBufferList0(PNET_BUFFER_LIST netBufferList, BOOLEAN /*dispatchLevel*/) {
  km::require_irql_at_most(DISPATCH_LEVEL, "FwpsDereferenceNetBufferList0 above DISPATCH_LEVEL");
  km::dereference_list(netBufferList);
}

}  // extern "C"
