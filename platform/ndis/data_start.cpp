// Moving a net buffer's data start, and the MDLs that takes. A retreat past the chain's head puts
// a new MDL in front of it (from the caller's handler or NDIS's own pool block); the register
// remembers such MDLs so an advance with FreeMdl frees exactly those, the way it got them.

#include <cstring>
#include <mutex>

#include "km/bugcheck.h"
#include "km/pool.h"
#include "ndis/ndis.h"
#include "ndis_internal.h"

namespace km {
namespace {

constexpr ULONG kRetreatTag = pool_tag("NdsR");

// Moves the data start to `offset` of the chain with `length` bytes after it.
void move_data_start(PNET_BUFFER nb, ULONG offset, SIZE_T length) {
  if (!describe(nb, nb->MdlChain, offset, length)) misuse("net buffer data beyond its MDL chain", nb);
}

// An MDL of `size` bytes for a retreat: the handler's (its size may grow) or NDIS's own over a
// pool block. Null when either fails.
PMDL retreat_mdl(ULONG size, NET_BUFFER_ALLOCATE_MDL_HANDLER handler) {
  if (handler != nullptr) {
    ULONG granted = size;
    PMDL mdl = handler(&granted);
    if (mdl == nullptr) return nullptr;
    if (mdl->ByteCount < size) misuse("an MDL allocation handler answered a shorter MDL than asked", mdl);
    Register& r = objects();
    std::lock_guard lock(r.mutex);
    r.retreat_mdls[mdl] = nullptr;
    return mdl;
  }
  void* block = ExAllocatePoolWithTag(NonPagedPoolNx, size, kRetreatTag);
  if (block == nullptr) return nullptr;
  std::memset(block, 0, size);
  PMDL mdl = IoAllocateMdl(block, size, FALSE, FALSE, nullptr);
  if (mdl == nullptr) {
    ExFreePoolWithTag(block, kRetreatTag);
    return nullptr;
  }
  MmBuildMdlForNonPagedPool(mdl);
  Register& r = objects();
  std::lock_guard lock(r.mutex);
  r.retreat_mdls[mdl] = block;
  return mdl;
}

// Unlinks the chain's head when a retreat put it there and the data starts after it; false when
// it stays.
bool drop_retreat_head(PNET_BUFFER nb, NET_BUFFER_FREE_MDL_HANDLER handler) {
  PMDL head = nb->MdlChain;
  if (head == nullptr || head->Next == nullptr || nb->DataOffset < head->ByteCount) return false;
  void* block = nullptr;
  {
    Register& r = objects();
    std::lock_guard lock(r.mutex);
    auto found = r.retreat_mdls.find(head);
    if (found == r.retreat_mdls.end()) return false;
    block = found->second;
    if (block == nullptr && handler == nullptr)
      misuse("NdisAdvanceNetBufferDataStart frees a handler's MDL without a free handler", head);
    r.retreat_mdls.erase(found);
  }
  nb->MdlChain = head->Next;
  nb->DataOffset -= head->ByteCount;
  head->Next = nullptr;
  if (block != nullptr) {
    IoFreeMdl(head);
    ExFreePoolWithTag(block, kRetreatTag);
  } else {
    handler(head);
  }
  return true;
}

}  // namespace
}  // namespace km

extern "C" {

NDIS_STATUS NdisRetreatNetBufferDataStart(PNET_BUFFER NetBuffer, ULONG DataOffsetDelta, ULONG DataBackFill,
                                          NET_BUFFER_ALLOCATE_MDL_HANDLER AllocateMdlHandler) {
  if (DataOffsetDelta <= NetBuffer->DataOffset) {
    km::move_data_start(NetBuffer, NetBuffer->DataOffset - DataOffsetDelta, NetBuffer->stDataLength + DataOffsetDelta);
    return NDIS_STATUS_SUCCESS;
  }
  // The bytes before the data in the chain become data; the rest lies in the new MDL.
  const ULONG missing = DataOffsetDelta - NetBuffer->DataOffset;
  if (DataBackFill > 0xFFFFFFFFu - missing) return NDIS_STATUS_RESOURCES;
  PMDL mdl = km::retreat_mdl(missing + DataBackFill, AllocateMdlHandler);
  if (mdl == nullptr) return NDIS_STATUS_RESOURCES;
  mdl->Next = NetBuffer->MdlChain;
  NetBuffer->MdlChain = mdl;
  km::move_data_start(NetBuffer, mdl->ByteCount - missing, NetBuffer->stDataLength + DataOffsetDelta);
  return NDIS_STATUS_SUCCESS;
}

VOID NdisAdvanceNetBufferDataStart(PNET_BUFFER NetBuffer, ULONG DataOffsetDelta, BOOLEAN FreeMdl,
                                   NET_BUFFER_FREE_MDL_HANDLER FreeMdlHandler) {
  if (DataOffsetDelta > NetBuffer->stDataLength) {
    km::misuse("NdisAdvanceNetBufferDataStart beyond the net buffer's data", NetBuffer);
  }
  const ULONG offset = NetBuffer->DataOffset + DataOffsetDelta;
  const SIZE_T length = NetBuffer->stDataLength - DataOffsetDelta;
  NetBuffer->DataOffset = offset;
  if (FreeMdl) {
    while (km::drop_retreat_head(NetBuffer, FreeMdlHandler)) {
    }
  }
  km::move_data_start(NetBuffer, NetBuffer->DataOffset, length);
}

PMDL NdisAllocateMdl(NDIS_HANDLE NdisHandle, PVOID VirtualAddress, UINT Length) {
  km::check_live(NdisHandle, km::Kind::kGenericObject, "NdisAllocateMdl for a handle that is no generic object");
  PMDL mdl = IoAllocateMdl(VirtualAddress, Length, FALSE, FALSE, nullptr);
  if (mdl != nullptr) MmBuildMdlForNonPagedPool(mdl);
  return mdl;
}

VOID NdisFreeMdl(PMDL Mdl) { IoFreeMdl(Mdl); }

}  // extern "C"
