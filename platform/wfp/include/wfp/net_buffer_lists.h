// The filtering platform's allocation routines for net buffer lists: clones for re-injection,
// lists over a caller's MDL chain, and references that keep a classified list alive. They run at
// DISPATCH_LEVEL or below, over the NDIS stand-in (ndis/ndis.h). A NULL pool handle means the
// platform's own pools, whose blocks are pool tag "WfpN" (so fail_nth_allocation fails them).
#pragma once

#include "km/status.h"
#include "ndis/ndis.h"

extern "C" {

// A clone of the list from the given pools (NdisAllocateCloneNetBufferList: it shares the
// original's MDLs and pins the original until FwpsFreeCloneNetBufferList0). STATUS_INVALID_PARAMETER
// for a NULL list or out pointer or flags other than 0; STATUS_INSUFFICIENT_RESOURCES when an
// allocation fails; the out pointer is then NULL.
NTSTATUS FwpsAllocateCloneNetBufferList0(PNET_BUFFER_LIST originalNetBufferList, NDIS_HANDLE netBufferListPoolHandle,
                                         NDIS_HANDLE netBufferPoolHandle, ULONG allocateCloneFlags,
                                         PNET_BUFFER_LIST* netBufferList);
// Frees a clone of FwpsAllocateCloneNetBufferList0 (flags must be 0).
VOID FwpsFreeCloneNetBufferList0(PNET_BUFFER_LIST netBufferList, ULONG freeCloneFlags);

// A list with one net buffer describing dataLength bytes at dataOffset of mdlChain
// (NdisAllocateNetBufferAndNetBufferList; the pool must allocate a net buffer with each list).
// STATUS_INVALID_PARAMETER for a NULL out pointer, a pool without fAllocateNetBuffer or a chain
// shorter than dataOffset + dataLength; STATUS_INSUFFICIENT_RESOURCES when an allocation fails.
NTSTATUS FwpsAllocateNetBufferAndNetBufferList0(NDIS_HANDLE poolHandle, USHORT contextSize, USHORT contextBackFill,
                                                PMDL mdlChain, ULONG dataOffset, SIZE_T dataLength,
                                                PNET_BUFFER_LIST* netBufferList);
// Frees a list of FwpsAllocateNetBufferAndNetBufferList0 (its MDLs stay the caller's).
VOID FwpsFreeNetBufferList0(PNET_BUFFER_LIST netBufferList);

// A reference on a list the caller did not allocate (a classified one), so it outlives the
// classification; its owner cannot free it until the last FwpsDereferenceNetBufferList0 (a free
// of a referenced list is a bug check; so is a dereference without a reference).
VOID FwpsReferenceNetBufferList0(PNET_BUFFER_LIST netBufferList, BOOLEAN intendToModify);
VOID FwpsDereferenceNetBufferList0(PNET_BUFFER_LIST netBufferList, BOOLEAN dispatchLevel);

}  // extern "C"
