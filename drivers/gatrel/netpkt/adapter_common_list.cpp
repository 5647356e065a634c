// The adapter GUID list (module AdapterCommonList): every interface GUID the filter driver core
// registered, in registration order, and the adapter indices handed out with each registration.
// A recursive wait lock guards the list; registration and the GUID request take it at
// PASSIVE_LEVEL, the removal of an adapter destructor only when it can take it without waiting.

#include "adapter_common_list.h"

#include <atomic>
#include <cstring>

#include "common/memory.h"
#include "km/interlocked.h"
#include "km/irql.h"
#include "km/status.h"
#include "netpkt/adapter_host.h"

AdapterCommonListState AdapterCommonList;

namespace {

// The last adapter index handed out; the first registration gets 1.
LONG gAdapterIndexCounter;

bool list_initialized() {
  return std::atomic_ref<UCHAR>(AdapterCommonList.initialized).load(std::memory_order_acquire) != 0;
}

VOID set_initialized(UCHAR value) {
  std::atomic_ref<UCHAR>(AdapterCommonList.initialized).store(value, std::memory_order_release);
}

bool same_guid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// Under the lock: the link that points at the first node holding `guid`, or at the null end.
AdapterCommonListNode** find_link(const GUID& guid) {
  AdapterCommonListNode** link = &AdapterCommonList.head;
  while (*link != nullptr && !same_guid((*link)->guid, guid)) link = &(*link)->next;
  return link;
}

NTSTATUS AdapterCommonListInitialize() {
  AdapterCommonList.head = nullptr;
  AdapterCommonList.count = 0;
  recursive_waitlock_init(&AdapterCommonList.lock);
  // A new start of the driver counts from 1 again, as a newly loaded image does.
  InterlockedExchange(&gAdapterIndexCounter, 0);
  set_initialized(1);
  return STATUS_SUCCESS;
}

VOID AdapterCommonListCleanUp() {
  set_initialized(0);
  recursive_waitlock_acquire(&AdapterCommonList.lock);
  while (AdapterCommonListNode* node = AdapterCommonList.head) {
    AdapterCommonList.head = node->next;
    mem_free_n(&gTbanAlloc, node);
  }
  AdapterCommonList.count = 0;
  recursive_waitlock_release(&AdapterCommonList.lock);
}

}  // namespace

GVI_MODULE("AdapterCommonListInitialize", nullptr, AdapterCommonListInitialize, "AdapterCommonListCleanUp",
           AdapterCommonListCleanUp);

NTSTATUS AdapterCommonList_RegisterAdapter(PVOID, const GUID* guid, USHORT* index, USHORT* index2) {
  if (guid == nullptr || index == nullptr || index2 == nullptr) return STATUS_INVALID_PARAMETER;
  if (!list_initialized()) return STATUS_UNSUCCESSFUL;
  NTSTATUS status = recursive_waitlock_acquire(&AdapterCommonList.lock);
  if (!NT_SUCCESS(status)) return status;
  AdapterCommonListNode** end = find_link(*guid);
  if (*end == nullptr) {
    PVOID block;
    status = mem_alloc_n(&gTbanAlloc, sizeof(AdapterCommonListNode), &block);
    if (!NT_SUCCESS(status)) {
      recursive_waitlock_release(&AdapterCommonList.lock);
      return status;
    }
    auto* node = static_cast<AdapterCommonListNode*>(block);
    node->next = nullptr;
    node->guid = *guid;
    *end = node;
    ++AdapterCommonList.count;
  }
  const auto handed_out = static_cast<USHORT>(InterlockedIncrement(&gAdapterIndexCounter));
  *index = handed_out;
  *index2 = handed_out;
  recursive_waitlock_release(&AdapterCommonList.lock);
  return STATUS_SUCCESS;
}

VOID AdapterCommonList_RemoveAdapter(const GUID* guid) {
  if (guid == nullptr || !list_initialized()) return;
  if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
    recursive_waitlock_acquire(&AdapterCommonList.lock);
  } else if (!recursive_waitlock_try_acquire(&AdapterCommonList.lock)) {
    return;  // the node stays until clean-up
  }
  AdapterCommonListNode** link = find_link(*guid);
  if (AdapterCommonListNode* node = *link) {
    *link = node->next;
    --AdapterCommonList.count;
    mem_free_n(&gTbanAlloc, node);
  }
  recursive_waitlock_release(&AdapterCommonList.lock);
}

NTSTATUS AdapterCommonList_GetGUIDs(const AdapterGUIDsRequest* request) {
  if (request == nullptr || request->buffer == nullptr || request->needed_size == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  std::memset(request->buffer, 0, request->buffer_size);
  if (!list_initialized()) return STATUS_UNSUCCESSFUL;
  recursive_waitlock_acquire(&AdapterCommonList.lock);
  const ULONG count = AdapterCommonList.count;
  const ULONG needed = count * sizeof(GUID) + sizeof(ULONG);
  *request->needed_size = needed;
  NTSTATUS status = STATUS_BUFFER_TOO_SMALL;
  if (request->buffer_size >= needed) {
    auto* out = static_cast<UCHAR*>(request->buffer);
    std::memcpy(out, &count, sizeof(count));
    out += sizeof(count);
    for (const AdapterCommonListNode* node = AdapterCommonList.head; node != nullptr; node = node->next) {
      std::memcpy(out, &node->guid, sizeof(GUID));
      out += sizeof(GUID);
    }
    status = STATUS_SUCCESS;
  }
  recursive_waitlock_release(&AdapterCommonList.lock);
  return status;
}
