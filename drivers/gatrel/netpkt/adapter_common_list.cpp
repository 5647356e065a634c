// The adapter GUID list (module AdapterCommonList): every interface GUID the filter driver core
// registered, in registration order, and the adapter indices handed out with each registration.
// A recursive wait lock guards the list; registration and the GUID request take it at
// PASSIVE_LEVEL, the removal of an adapter destructor only when it can take it without waiting.

#include <atomic>
#include <cstring>

#include "common/memory.h"
#include "common/recursive_locks.h"
#include "km/interlocked.h"
#include "km/irql.h"
#include "km/status.h"
#include "netpkt/adapter_host.h"

namespace {

// Nodes come from the library's "tban" allocator.
struct AdapterNode {
  AdapterNode* next;
  GUID guid;
};
static_assert(sizeof(AdapterNode) == 24);

struct AdapterList {
  UCHAR initialized;  // set from the module's start to its clean-up
  RecursiveWaitLock lock;
  AdapterNode* head;
  ULONG count;
};

AdapterList gAdapterCommonList;
// The last adapter index handed out; the first registration gets 1.
LONG gAdapterIndexCounter;

bool list_initialized() {
  return std::atomic_ref<UCHAR>(gAdapterCommonList.initialized).load(std::memory_order_acquire) != 0;
}

VOID set_initialized(UCHAR value) {
  std::atomic_ref<UCHAR>(gAdapterCommonList.initialized).store(value, std::memory_order_release);
}

bool same_guid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// Under the lock: the link that points at the first node holding `guid`, or at the null end.
AdapterNode** find_link(const GUID& guid) {
  AdapterNode** link = &gAdapterCommonList.head;
  while (*link != nullptr && !same_guid((*link)->guid, guid)) link = &(*link)->next;
  return link;
}

NTSTATUS AdapterCommonListInitialize() {
  gAdapterCommonList.head = nullptr;
  gAdapterCommonList.count = 0;
  recursive_waitlock_init(&gAdapterCommonList.lock);
  // A new start of the driver counts from 1 again, as a newly loaded image does.
  InterlockedExchange(&gAdapterIndexCounter, 0);
  set_initialized(1);
  return STATUS_SUCCESS;
}

VOID AdapterCommonListCleanUp() {
  set_initialized(0);
  recursive_waitlock_acquire(&gAdapterCommonList.lock);
  while (AdapterNode* node = gAdapterCommonList.head) {
    gAdapterCommonList.head = node->next;
    mem_free_n(&gTbanAlloc, node);
  }
  gAdapterCommonList.count = 0;
  recursive_waitlock_release(&gAdapterCommonList.lock);
}

}  // namespace

GVI_MODULE("AdapterCommonListInitialize", nullptr, AdapterCommonListInitialize, "AdapterCommonListCleanUp",
           AdapterCommonListCleanUp);

NTSTATUS AdapterCommonList_RegisterAdapter(PVOID, const GUID* guid, USHORT* index, USHORT* index2) {
  if (guid == nullptr || index == nullptr || index2 == nullptr) return STATUS_INVALID_PARAMETER;
  if (!list_initialized()) return STATUS_UNSUCCESSFUL;
  NTSTATUS status = recursive_waitlock_acquire(&gAdapterCommonList.lock);
  if (!NT_SUCCESS(status)) return status;
  AdapterNode** end = find_link(*guid);
  if (*end == nullptr) {
    PVOID block;
    status = mem_alloc_n(&gTbanAlloc, sizeof(AdapterNode), &block);
    if (!NT_SUCCESS(status)) {
      recursive_waitlock_release(&gAdapterCommonList.lock);
      return status;
    }
    auto* node = static_cast<AdapterNode*>(block);
    node->next = nullptr;
    node->guid = *guid;
    *end = node;
    ++gAdapterCommonList.count;
  }
  const auto handed_out = static_cast<USHORT>(InterlockedIncrement(&gAdapterIndexCounter));
  *index = handed_out;
  *index2 = handed_out;
  recursive_waitlock_release(&gAdapterCommonList.lock);
  return STATUS_SUCCESS;
}

VOID AdapterCommonList_RemoveAdapter(const GUID* guid) {
  if (guid == nullptr || !list_initialized()) return;
  if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
    recursive_waitlock_acquire(&gAdapterCommonList.lock);
  } else if (!recursive_waitlock_try_acquire(&gAdapterCommonList.lock)) {
    return;  // the node stays until clean-up
  }
  AdapterNode** link = find_link(*guid);
  if (AdapterNode* node = *link) {
    *link = node->next;
    --gAdapterCommonList.count;
    mem_free_n(&gTbanAlloc, node);
  }
  recursive_waitlock_release(&gAdapterCommonList.lock);
}

NTSTATUS AdapterCommonList_GetGUIDs(const AdapterGUIDsRequest* request) {
  if (request == nullptr || request->buffer == nullptr || request->needed_size == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  std::memset(request->buffer, 0, request->buffer_size);
  if (!list_initialized()) return STATUS_UNSUCCESSFUL;
  recursive_waitlock_acquire(&gAdapterCommonList.lock);
  const ULONG count = gAdapterCommonList.count;
  const ULONG needed = count * sizeof(GUID) + sizeof(ULONG);
  *request->needed_size = needed;
  NTSTATUS status = STATUS_BUFFER_TOO_SMALL;
  if (request->buffer_size >= needed) {
    auto* out = static_cast<UCHAR*>(request->buffer);
    std::memcpy(out, &count, sizeof(count));
    out += sizeof(count);
    for (const AdapterNode* node = gAdapterCommonList.head; node != nullptr; node = node->next) {
      std::memcpy(out, &node->guid, sizeof(GUID));
      out += sizeof(GUID);
    }
    status = STATUS_SUCCESS;
  }
  recursive_waitlock_release(&gAdapterCommonList.lock);
  return status;
}
