// The library routines only Gatrel's copy carries. Kernel mode.

#include "support/library_extensions.h"

#include <atomic>

#include "km/irql.h"
#include "km/mdl.h"
#include "km/rtl.h"
#include "km/spinlock.h"
#include "km/status.h"

VOID recursive_spinlock_acquire_ex(RecursiveSpinLock* lock, BOOLEAN at_dispatch) {
  if (!at_dispatch) {
    recursive_spinlock_acquire(lock);
    return;
  }
  // The owner field as recursive_spinlock_acquire treats it: atomic, ordered by the lock itself.
  std::atomic_ref<PKTHREAD> owner(lock->owner);
  PKTHREAD self = KeGetCurrentThread();
  if (owner.load(std::memory_order_relaxed) == self) {
    ++lock->depth;
    return;
  }
  KeAcquireSpinLockAtDpcLevel(&lock->lock);
  lock->saved_irql = DISPATCH_LEVEL;
  owner.store(self, std::memory_order_relaxed);
  lock->depth = 1;
}

NTSTATUS membuf_get(MemBuf* buffer, PVOID* block, SIZE_T* size) {
  if (buffer == nullptr || block == nullptr) return STATUS_INVALID_PARAMETER;
  if (buffer->block == nullptr) {
    NTSTATUS status = membuf_reserve(buffer, kMemBufDefaultSize);
    if (!NT_SUCCESS(status)) return status;
  }
  *block = buffer->block;
  if (size != nullptr) *size = buffer->size;
  return STATUS_SUCCESS;
}

namespace {

VOID copy_text(PCHAR buffer, PCSTR text) {
  SIZE_T i = 0;
  for (; text[i] != '\0'; ++i) buffer[i] = text[i];
  buffer[i] = '\0';
}

}  // namespace

PCSTR guid_to_astr(const GUID* guid, PCHAR buffer) {
  if (buffer == nullptr) return nullptr;
  if (guid == nullptr) {
    copy_text(buffer, "<empty>");
    return buffer;
  }
  // The last eight bytes as the registry groups them: two, then six.
  const UCHAR* d = guid->Data4;
  const ULONG group2 = (ULONG{d[0]} << 8) | d[1];
  const ULONG group3 = (ULONG{d[2]} << 8) | d[3];
  const ULONG group4 = (ULONG{d[4]} << 24) | (ULONG{d[5]} << 16) | (ULONG{d[6]} << 8) | d[7];
  NTSTATUS status = RtlStringCchPrintfA(buffer, kGuidTextLength, "{%08X-%04X-%04X-%04X-%04X%08X}", guid->Data1,
                                        guid->Data2, guid->Data3, group2, group3, group4);
  if (!NT_SUCCESS(status)) copy_text(buffer, "<fail>");
  return buffer;
}

ULONG MdlMappingFlags() {
  // Pools and mappings learnt no-execute with the same system version, so the memory module's
  // choice of pool type answers for both.
  return mem_default_nonpaged_pool_type() == NonPagedPoolNx ? MdlMappingNoExecute : 0;
}

NDIS_HANDLE AllocateNetBufferListPoolWithBuffers(NDIS_HANDLE owner, ULONG tag) {
  NET_BUFFER_LIST_POOL_PARAMETERS parameters = {};
  parameters.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1,
                       NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1};
  parameters.ProtocolId = NDIS_PROTOCOL_ID_DEFAULT;
  parameters.fAllocateNetBuffer = TRUE;
  parameters.PoolTag = tag;
  return NdisAllocateNetBufferListPool(owner, &parameters);
}
