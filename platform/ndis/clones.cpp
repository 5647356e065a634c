// Clones of net buffer lists and the references that pin a list. A clone's net buffers describe
// the parent's data through the parent's MDLs, so the parent may not go while a clone lives; the
// register keeps each clone's parent and each parent's live clones, which the list frees check.

#include <mutex>

#include "ndis/ndis.h"
#include "ndis_internal.h"

namespace km {
namespace {

// Frees the clone's net buffers: the one that came with its list stays for the list's free.
void free_clone_net_buffers(PNET_BUFFER_LIST clone) {
  PNET_BUFFER nb = clone->FirstNetBuffer;
  while (nb != nullptr) {
    PNET_BUFFER next = nb->Next;
    if (nb->NdisPoolHandle != clone->NdisPoolHandle) NdisFreeNetBuffer(nb);
    nb = next;
  }
  clone->FirstNetBuffer = nullptr;
}

// Gives the clone one net buffer per net buffer of the original, each over the same data.
bool copy_net_buffers(PNET_BUFFER_LIST original, PNET_BUFFER_LIST clone, NDIS_HANDLE buffer_pool) {
  PNET_BUFFER own = clone->FirstNetBuffer;  // the list pool's, when it gives one
  clone->FirstNetBuffer = nullptr;
  PNET_BUFFER* tail = &clone->FirstNetBuffer;
  for (PNET_BUFFER source = original->FirstNetBuffer; source != nullptr; source = source->Next) {
    PNET_BUFFER nb = own;
    own = nullptr;
    if (nb == nullptr) {
      if (buffer_pool == nullptr) return false;
      nb = allocate_net_buffer(buffer_pool);
      if (nb == nullptr) return false;
    }
    describe(nb, source->MdlChain, source->DataOffset, source->stDataLength);
    nb->ChecksumBias = source->ChecksumBias;
    nb->Next = nullptr;
    *tail = nb;
    tail = &nb->Next;
  }
  return true;
}

}  // namespace

void reference_list(PNET_BUFFER_LIST list) {
  Register& r = objects();
  std::lock_guard lock(r.mutex);
  ++r.references[list];
  r.recount_pins();
}

void dereference_list(PNET_BUFFER_LIST list) {
  Register& r = objects();
  std::lock_guard lock(r.mutex);
  auto found = r.references.find(list);
  if (found == r.references.end()) misuse("a dereference of a net buffer list without a reference", list);
  if (--found->second == 0) r.references.erase(found);
  r.recount_pins();
}

}  // namespace km

extern "C" {

PNET_BUFFER_LIST NdisAllocateCloneNetBufferList(PNET_BUFFER_LIST OriginalNetBufferList,
                                                NDIS_HANDLE NetBufferListPoolHandle,
                                                NDIS_HANDLE NetBufferPoolHandle, ULONG AllocateCloneFlags) {
  if (OriginalNetBufferList == nullptr || OriginalNetBufferList->FirstNetBuffer == nullptr ||
      (AllocateCloneFlags & ~NDIS_CLONE_FLAGS_USE_ORIGINAL_MDLS) != 0) {
    return nullptr;
  }
  PNET_BUFFER_LIST clone = km::allocate_list(NetBufferListPoolHandle, 0, 0);
  if (clone == nullptr) return nullptr;
  if (!km::copy_net_buffers(OriginalNetBufferList, clone, NetBufferPoolHandle)) {
    km::free_clone_net_buffers(clone);
    NdisFreeNetBufferList(clone);
    return nullptr;
  }
  clone->ParentNetBufferList = OriginalNetBufferList;
  clone->SourceHandle = OriginalNetBufferList->SourceHandle;
  clone->NblFlags = OriginalNetBufferList->NblFlags;
  for (int i = 0; i < MaxNetBufferListInfo; ++i) clone->NetBufferListInfo[i] = OriginalNetBufferList->NetBufferListInfo[i];
  km::Register& r = km::objects();
  std::lock_guard lock(r.mutex);
  r.parent_of[clone] = OriginalNetBufferList;
  ++r.clones_of[OriginalNetBufferList];
  r.recount_pins();
  ++OriginalNetBufferList->ChildRefCount;
  return clone;
}

VOID NdisFreeCloneNetBufferList(PNET_BUFFER_LIST CloneNetBufferList, ULONG /*FreeCloneFlags*/) {
  {
    km::Register& r = km::objects();
    std::lock_guard lock(r.mutex);
    auto found = r.parent_of.find(CloneNetBufferList);
    if (found == r.parent_of.end()) km::misuse("NdisFreeCloneNetBufferList of a list that is no clone", CloneNetBufferList);
    if (r.clones_of.count(CloneNetBufferList) != 0)
      km::misuse("NdisFreeCloneNetBufferList of a clone whose own clones are not freed", CloneNetBufferList);
    if (r.references.count(CloneNetBufferList) != 0)
      km::misuse("NdisFreeCloneNetBufferList of a clone still referenced", CloneNetBufferList);
    PNET_BUFFER_LIST parent = found->second;
    if (--r.clones_of[parent] == 0) r.clones_of.erase(parent);
    --parent->ChildRefCount;
    r.parent_of.erase(found);
    r.recount_pins();
  }
  km::free_clone_net_buffers(CloneNetBufferList);
  NdisFreeNetBufferList(CloneNetBufferList);
}

}  // extern "C"
