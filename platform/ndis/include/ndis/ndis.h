// The part of NDIS that filtering drivers use: generic objects, net buffer list and net buffer
// pools, the NET_BUFFER_LIST and NET_BUFFER records in their x64 layout, and the routines that move
// a net buffer's data start and read its data.
#pragma once

#include <cstddef>

#include "km/mdl.h"
#include "km/status.h"
#include "km/types.h"

struct DRIVER_OBJECT;
using PDRIVER_OBJECT = DRIVER_OBJECT*;

using NDIS_HANDLE = PVOID;
using NDIS_STATUS = int;
using NDIS_PORT_NUMBER = ULONG;
using NDIS_PHYSICAL_ADDRESS = LARGE_INTEGER;

#define NDIS_STATUS_SUCCESS (static_cast<NDIS_STATUS>(STATUS_SUCCESS))
#define NDIS_STATUS_FAILURE (static_cast<NDIS_STATUS>(STATUS_UNSUCCESSFUL))
#define NDIS_STATUS_RESOURCES (static_cast<NDIS_STATUS>(STATUS_INSUFFICIENT_RESOURCES))

#define MEMORY_ALLOCATION_ALIGNMENT 16

struct NDIS_OBJECT_HEADER {
  UCHAR Type;
  UCHAR Revision;
  USHORT Size;
};
static_assert(sizeof(NDIS_OBJECT_HEADER) == 4);

#define NDIS_OBJECT_TYPE_DEFAULT 0x80

// ---------------------------------------------------------------------------------------------
// Generic objects: the NDIS handle of a driver that is neither miniport, protocol nor filter.

struct NDIS_GENERIC_OBJECT {
  NDIS_OBJECT_HEADER Header;
  PVOID Caller;
  PVOID CallersCaller;
  PDRIVER_OBJECT DriverObject;
};
using PNDIS_GENERIC_OBJECT = NDIS_GENERIC_OBJECT*;
static_assert(offsetof(NDIS_GENERIC_OBJECT, Caller) == 8);
static_assert(offsetof(NDIS_GENERIC_OBJECT, DriverObject) == 24);
static_assert(sizeof(NDIS_GENERIC_OBJECT) == 32);

// ---------------------------------------------------------------------------------------------
// Net buffers and net buffer lists.

struct NET_BUFFER;
struct NET_BUFFER_LIST;
using PNET_BUFFER = NET_BUFFER*;
using PNET_BUFFER_LIST = NET_BUFFER_LIST*;

struct alignas(16) SLIST_HEADER {
  ULONGLONG Alignment;
  ULONGLONG Region;
};

struct NET_BUFFER {
  union {
    struct {
      PNET_BUFFER Next;
      PMDL CurrentMdl;
      ULONG CurrentMdlOffset;
      union {
        ULONG DataLength;
        SIZE_T stDataLength;
      };
      PMDL MdlChain;
      ULONG DataOffset;
    };
    SLIST_HEADER Link;
  };
  USHORT ChecksumBias;
  USHORT Reserved;
  NDIS_HANDLE NdisPoolHandle;
  PVOID NdisReserved[2];
  PVOID ProtocolReserved[6];
  PVOID MiniportReserved[4];
  NDIS_PHYSICAL_ADDRESS DataPhysicalAddress;
  PVOID SharedMemoryInfo;  // or the scatter-gather list
};
static_assert(offsetof(NET_BUFFER, CurrentMdl) == 8);
static_assert(offsetof(NET_BUFFER, CurrentMdlOffset) == 16);
static_assert(offsetof(NET_BUFFER, DataLength) == 24);
static_assert(offsetof(NET_BUFFER, MdlChain) == 32);
static_assert(offsetof(NET_BUFFER, DataOffset) == 40);
static_assert(offsetof(NET_BUFFER, ChecksumBias) == 48);
static_assert(offsetof(NET_BUFFER, NdisPoolHandle) == 56);
static_assert(offsetof(NET_BUFFER, ProtocolReserved) == 80);
static_assert(offsetof(NET_BUFFER, MiniportReserved) == 128);
static_assert(offsetof(NET_BUFFER, DataPhysicalAddress) == 160);
static_assert(sizeof(NET_BUFFER) == 176);

// The caller's context area of a list: Size bytes of ContextData, of which the first Offset are
// free (backfill) and the rest in use.
struct NET_BUFFER_LIST_CONTEXT {
  NET_BUFFER_LIST_CONTEXT* Next;
  USHORT Size;
  USHORT Offset;
  alignas(MEMORY_ALLOCATION_ALIGNMENT) UCHAR ContextData[1];
};
using PNET_BUFFER_LIST_CONTEXT = NET_BUFFER_LIST_CONTEXT*;

// The indexes of NetBufferListInfo.
enum NDIS_NET_BUFFER_LIST_INFO {
  TcpIpChecksumNetBufferListInfo,
  TcpOffloadBytesTransferred = TcpIpChecksumNetBufferListInfo,
  IPsecOffloadV1NetBufferListInfo,
  IPsecOffloadV2NetBufferListInfo = IPsecOffloadV1NetBufferListInfo,
  TcpLargeSendNetBufferListInfo,
  TcpReceiveNoPush = TcpLargeSendNetBufferListInfo,
  ClassificationHandleNetBufferListInfo,
  Ieee8021QNetBufferListInfo,
  NetBufferListCancelId,
  MediaSpecificInformation,
  NetBufferListFrameType,
  NetBufferListProtocolId = NetBufferListFrameType,
  NetBufferListHashValue,
  NetBufferListHashInfo,
  WfpNetBufferListInfo,
  IPsecOffloadV2TunnelNetBufferListInfo,
  IPsecOffloadV2HeaderNetBufferListInfo,
  NetBufferListCorrelationId,
  NetBufferListFilteringInfo,
  MediaSpecificInformationEx,
  NblOriginalInterfaceIfIndex,
  NblReAuthWfpFlowContext = NblOriginalInterfaceIfIndex,
  TcpReceiveBatchSize,
  MaxNetBufferListInfo
};

struct NET_BUFFER_LIST {
  union {
    struct {
      PNET_BUFFER_LIST Next;
      PNET_BUFFER FirstNetBuffer;
    };
    SLIST_HEADER Link;
  };
  PNET_BUFFER_LIST_CONTEXT Context;
  PNET_BUFFER_LIST ParentNetBufferList;
  NDIS_HANDLE NdisPoolHandle;
  PVOID NdisReserved[2];
  PVOID ProtocolReserved[4];
  PVOID MiniportReserved[2];
  PVOID Scratch;
  NDIS_HANDLE SourceHandle;
  ULONG NblFlags;
  LONG ChildRefCount;
  ULONG Flags;
  union {
    NDIS_STATUS Status;
    ULONG NdisReserved2;
  };
  PVOID NetBufferListInfo[MaxNetBufferListInfo];
};
static_assert(offsetof(NET_BUFFER_LIST, FirstNetBuffer) == 8);
static_assert(offsetof(NET_BUFFER_LIST, Context) == 16);
static_assert(offsetof(NET_BUFFER_LIST, ParentNetBufferList) == 24);
static_assert(offsetof(NET_BUFFER_LIST, NdisPoolHandle) == 32);
static_assert(offsetof(NET_BUFFER_LIST, ProtocolReserved) == 56);
static_assert(offsetof(NET_BUFFER_LIST, MiniportReserved) == 88);
static_assert(offsetof(NET_BUFFER_LIST, Scratch) == 104);
static_assert(offsetof(NET_BUFFER_LIST, SourceHandle) == 112);
static_assert(offsetof(NET_BUFFER_LIST, NblFlags) == 120);
static_assert(offsetof(NET_BUFFER_LIST, ChildRefCount) == 124);
static_assert(offsetof(NET_BUFFER_LIST, Flags) == 128);
static_assert(offsetof(NET_BUFFER_LIST, Status) == 132);
static_assert(offsetof(NET_BUFFER_LIST, NetBufferListInfo) == 136);

#define NET_BUFFER_NEXT_NB(nb) ((nb)->Next)
#define NET_BUFFER_FIRST_MDL(nb) ((nb)->MdlChain)
#define NET_BUFFER_DATA_LENGTH(nb) ((nb)->DataLength)
#define NET_BUFFER_DATA_OFFSET(nb) ((nb)->DataOffset)
#define NET_BUFFER_CURRENT_MDL(nb) ((nb)->CurrentMdl)
#define NET_BUFFER_CURRENT_MDL_OFFSET(nb) ((nb)->CurrentMdlOffset)
#define NET_BUFFER_LIST_NEXT_NBL(nbl) ((nbl)->Next)
#define NET_BUFFER_LIST_FIRST_NB(nbl) ((nbl)->FirstNetBuffer)
#define NET_BUFFER_LIST_STATUS(nbl) ((nbl)->Status)
#define NET_BUFFER_LIST_FLAGS(nbl) ((nbl)->Flags)
#define NET_BUFFER_LIST_NBL_FLAGS(nbl) ((nbl)->NblFlags)
#define NET_BUFFER_LIST_INFO(nbl, id) ((nbl)->NetBufferListInfo[(id)])
#define NET_BUFFER_LIST_CONTEXT_DATA_START(nbl) \
  (static_cast<PUCHAR>((nbl)->Context->ContextData) + (nbl)->Context->Offset)
#define NET_BUFFER_LIST_CONTEXT_DATA_SIZE(nbl) (static_cast<ULONG>((nbl)->Context->Size - (nbl)->Context->Offset))

// NblFlags: what the packets of a list carry.
#define NDIS_NBL_FLAGS_IS_IPV4 0x00000200
#define NDIS_NBL_FLAGS_IS_IPV6 0x00000400
#define NDIS_NBL_FLAGS_IS_TCP 0x00000800
#define NDIS_NBL_FLAGS_IS_UDP 0x00001000

// ---------------------------------------------------------------------------------------------
// Pool parameters.

#define NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1 1
#define NET_BUFFER_POOL_PARAMETERS_REVISION_1 1

struct NET_BUFFER_LIST_POOL_PARAMETERS {
  NDIS_OBJECT_HEADER Header;
  UCHAR ProtocolId;
  BOOLEAN fAllocateNetBuffer;
  USHORT ContextSize;
  ULONG PoolTag;
  ULONG DataSize;
};
using PNET_BUFFER_LIST_POOL_PARAMETERS = NET_BUFFER_LIST_POOL_PARAMETERS*;
#define NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1 \
  (offsetof(NET_BUFFER_LIST_POOL_PARAMETERS, DataSize) + sizeof(ULONG))
static_assert(NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1 == 16);

struct NET_BUFFER_POOL_PARAMETERS {
  NDIS_OBJECT_HEADER Header;
  ULONG PoolTag;
  ULONG DataSize;
};
using PNET_BUFFER_POOL_PARAMETERS = NET_BUFFER_POOL_PARAMETERS*;
#define NDIS_SIZEOF_NET_BUFFER_POOL_PARAMETERS_REVISION_1 \
  (offsetof(NET_BUFFER_POOL_PARAMETERS, DataSize) + sizeof(ULONG))
static_assert(NDIS_SIZEOF_NET_BUFFER_POOL_PARAMETERS_REVISION_1 == 12);

#define NDIS_PROTOCOL_ID_DEFAULT 0x00
#define NDIS_PROTOCOL_ID_TCP_IP 0x02

#define NDIS_CLONE_FLAGS_USE_ORIGINAL_MDLS 0x00000002u

using NET_BUFFER_ALLOCATE_MDL_HANDLER = PMDL (*)(PULONG BufferSize);
using NET_BUFFER_FREE_MDL_HANDLER = VOID (*)(PMDL Mdl);

extern "C" {

// Every routine below runs at DISPATCH_LEVEL or below. What they allocate comes from non-paged
// pool under the caller's tag (a generic object's, a pool's), so the pool's failure injection
// and leak accounting apply; a kernel stop reports objects and pools still allocated.

// A generic object with Size bytes of the caller's own after it, or NULL when the allocation fails.
PNDIS_GENERIC_OBJECT NdisAllocateGenericObject(PDRIVER_OBJECT DriverObject, ULONG Tag, USHORT Size);
VOID NdisFreeGenericObject(PNDIS_GENERIC_OBJECT NdisObject);

// A pool of lists for the generic object NdisHandle. NULL when the allocation fails or the
// parameters are refused: a header other than {NDIS_OBJECT_TYPE_DEFAULT, revision 1 or later,
// at least the revision-1 size}, a ContextSize that is not a multiple of MEMORY_ALLOCATION_ALIGNMENT,
// or a DataSize other than 0 (the stand-in allocates no data with its lists).
NDIS_HANDLE NdisAllocateNetBufferListPool(NDIS_HANDLE NdisHandle, PNET_BUFFER_LIST_POOL_PARAMETERS Parameters);
// Freeing a pool whose lists are not all freed is a bug check.
VOID NdisFreeNetBufferListPool(NDIS_HANDLE PoolHandle);
// A pool of net buffers, under the same rules (DataSize 0).
NDIS_HANDLE NdisAllocateNetBufferPool(NDIS_HANDLE NdisHandle, PNET_BUFFER_POOL_PARAMETERS Parameters);
VOID NdisFreeNetBufferPool(NDIS_HANDLE PoolHandle);

// A zeroed list from the pool, with a net buffer of its own when the pool says fAllocateNetBuffer,
// and a context area of the pool's ContextSize + ContextSize bytes in use after ContextBackFill
// free bytes (both multiples of MEMORY_ALLOCATION_ALIGNMENT, else NULL).
PNET_BUFFER_LIST NdisAllocateNetBufferList(NDIS_HANDLE PoolHandle, USHORT ContextSize, USHORT ContextBackFill);
// The same from a pool with fAllocateNetBuffer (NULL otherwise), its net buffer describing
// DataLength bytes at DataOffset of MdlChain (NULL when the chain is shorter).
PNET_BUFFER_LIST NdisAllocateNetBufferAndNetBufferList(NDIS_HANDLE PoolHandle, USHORT ContextSize,
                                                       USHORT ContextBackFill, PMDL MdlChain, ULONG DataOffset,
                                                       SIZE_T DataLength);
// Frees the list and the net buffer that came with it; net buffers the caller chained are the
// caller's to free. A list with live clones or outstanding references is pinned: freeing it is a
// bug check.
VOID NdisFreeNetBufferList(PNET_BUFFER_LIST NetBufferList);
// A clone of the list: a list from NetBufferListPoolHandle with one net buffer from
// NetBufferPoolHandle per net buffer of the original, each describing the same data through the
// original's MDLs (the stand-in shares them with or without NDIS_CLONE_FLAGS_USE_ORIGINAL_MDLS; no
// other flag is known: NULL). The clone's ParentNetBufferList is the original, whose ChildRefCount
// counts its live clones: freeing the original while a clone lives is a bug check. NULL when an
// allocation fails (nothing allocated) or the original has no net buffer.
PNET_BUFFER_LIST NdisAllocateCloneNetBufferList(PNET_BUFFER_LIST OriginalNetBufferList,
                                                NDIS_HANDLE NetBufferListPoolHandle,
                                                NDIS_HANDLE NetBufferPoolHandle, ULONG AllocateCloneFlags);
// Frees a clone of NdisAllocateCloneNetBufferList (anything else is a bug check): its net buffers
// and the list, and the parent's ChildRefCount drops. The MDLs are the parent's.
VOID NdisFreeCloneNetBufferList(PNET_BUFFER_LIST CloneNetBufferList, ULONG FreeCloneFlags);

// An MDL of the generic object NdisHandle over Length bytes of non-paged memory, built for
// non-paged pool (so mapped), tag "Mdl "; NULL when the allocation fails.
PMDL NdisAllocateMdl(NDIS_HANDLE NdisHandle, PVOID VirtualAddress, UINT Length);
VOID NdisFreeMdl(PMDL Mdl);

// Length bytes of non-paged pool under Tag, not zeroed, into *VirtualAddress: NDIS_STATUS_SUCCESS,
// or NDIS_STATUS_FAILURE with *VirtualAddress NULL when the pool refuses (its failure injection
// included) or Length is 0. The pool's accounting counts the block under Tag.
NDIS_STATUS NdisAllocateMemoryWithTag(PVOID* VirtualAddress, UINT Length, ULONG Tag);
// Frees a block of NdisAllocateMemoryWithTag; Length and MemoryFlags (0 for such a block) are not
// read. Freeing anything else is a bug check, as the pool's free is.
VOID NdisFreeMemory(PVOID VirtualAddress, UINT Length, UINT MemoryFlags);

// A net buffer describing DataLength bytes at DataOffset of MdlChain (NULL when the chain is
// shorter or the allocation fails).
PNET_BUFFER NdisAllocateNetBuffer(NDIS_HANDLE PoolHandle, PMDL MdlChain, ULONG DataOffset, SIZE_T DataLength);
VOID NdisFreeNetBuffer(PNET_BUFFER NetBuffer);

// Moves the data start back by DataOffsetDelta bytes. Within the space before the data (DataOffset
// bytes of the chain) only the offsets move. When the delta is larger, a new MDL heads the chain:
// the missing bytes plus DataBackFill spare bytes before them, from AllocateMdlHandler (asked for
// that size, it may answer a larger MDL) or, without one, from NDIS itself; the new data offset is
// what lies before the data in it. NDIS_STATUS_RESOURCES, nothing changed, when the MDL cannot be
// had.
NDIS_STATUS NdisRetreatNetBufferDataStart(PNET_BUFFER NetBuffer, ULONG DataOffsetDelta, ULONG DataBackFill,
                                          NET_BUFFER_ALLOCATE_MDL_HANDLER AllocateMdlHandler);
// Moves the data start forward; a delta beyond the data length is a bug check. With FreeMdl, the
// MDLs a retreat put at the head of the chain that now lie wholly before the data are unlinked and
// freed: through FreeMdlHandler when given (an MDL of NDIS's own is freed by NDIS), by NDIS when it
// allocated them (one of an allocation handler with no free handler is a bug check).
VOID NdisAdvanceNetBufferDataStart(PNET_BUFFER NetBuffer, ULONG DataOffsetDelta, BOOLEAN FreeMdl,
                                   NET_BUFFER_FREE_MDL_HANDLER FreeMdlHandler);
// BytesNeeded bytes from the data start: a pointer into the current MDL when they lie there
// contiguously (at an address whose remainder modulo AlignMultiple is AlignOffset), else copied
// into Storage when given, else NULL. NULL also when the net buffer holds fewer bytes or an MDL
// cannot be mapped.
PVOID NdisGetDataBuffer(PNET_BUFFER NetBuffer, ULONG BytesNeeded, PVOID Storage, UINT AlignMultiple, UINT AlignOffset);

}  // extern "C"
