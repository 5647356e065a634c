// The RAS connections list: the copy of the last sound buffer an outside driver pushed, replaced
// whole at every push and announced on spRASConnectionsUpdates; readers take a reference of their
// own, so an update never changes a list anybody reads.
//
// Kernel mode, up to DISPATCH_LEVEL: lists are non-paged, the current pointer is under a recursive
// spin lock, callbacks run without it.

#include "corbel/ras_connections.h"

#include "common/auto_init.h"
#include "common/current_obj.h"
#include "common/indexed_container.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/objects.h"
#include "common/subscription_points.h"
#include "km/rtl.h"
#include "km/status.h"
#include "ras_buffer/buffer_check.h"

namespace {

// The list before the first push: a header of zeros and one byte more.
constexpr SIZE_T kEmptyListBytes = sizeof(RASConnectionsHeader) + 1;

const VarAlloc gListAlloc = {kVarAllocDefaultNonPaged, km::pool_tag("tArc"), NormalPoolPriority, kVarAllocZero};
const ObjClass kListClass = {kObjClassSignature, nullptr, nullptr, obj_free_variable, nullptr, &gListAlloc};

CurrentObj gCurrent;  // a RASConnectionsList from the module's start to its clean-up

SUBSCRIPTION_POINT(gUpdates, "spRASConnectionsUpdates");

// A zero-filled list holding the first `copied` bytes of `buffer`, of at least the empty list's
// size, which goes to *bytes.
NTSTATUS create_list(const RASConnectionsHeader* buffer, ULONG64 copied, RASConnectionsList** list, ULONG64* bytes) {
  *bytes = copied < kEmptyListBytes ? kEmptyListBytes : copied;
  PVOID body = nullptr;
  NTSTATUS status = obj_create_n(&kListClass, static_cast<SIZE_T>(*bytes), &body);
  if (!NT_SUCCESS(status)) return status;
  if (copied != 0) RtlCopyMemory(body, buffer, static_cast<SIZE_T>(copied));
  *list = static_cast<RASConnectionsList*>(body);
  return STATUS_SUCCESS;
}

struct GuidSearch {
  const GUID* guid;
  PVOID context;
  RASConnectionsEnumCallback callback;
  bool found;
};

// Entries may lie at any offset, so the GUID is compared as bytes.
BOOLEAN pass_matching(PVOID context, const RASConnectionEntry* entry) {
  auto* search = static_cast<GuidSearch*>(context);
  if (!RtlEqualMemory(entry, search->guid, sizeof(GUID))) return TRUE;
  search->found = true;
  return search->callback(search->context, entry);
}

NTSTATUS Initialize_RASConnectionsHelpers() {
  gCurrent = {};
  RASConnectionsList* empty = nullptr;
  ULONG64 bytes = 0;
  NTSTATUS status = create_list(nullptr, 0, &empty, &bytes);
  if (!NT_SUCCESS(status)) return status;
  current_obj_exchange(&gCurrent, empty);
  return STATUS_SUCCESS;
}

VOID Cleanup_RASConnectionsHelpers() { obj_release(current_obj_exchange(&gCurrent, nullptr)); }

}  // namespace

GVI_MODULE("Initialize_RASConnectionsHelpers", nullptr, Initialize_RASConnectionsHelpers,
           "Cleanup_RASConnectionsHelpers", Cleanup_RASConnectionsHelpers);

extern "C" {

NTSTATUS RASConnections_Update(const RASConnectionsHeader* buffer) {
  if (buffer == nullptr) return STATUS_INVALID_PARAMETER;
  // The copy is checked, not the caller's buffer, which may change meanwhile (a data size grown
  // after it was read makes the copy truncated); only the bytes the buffer holds are copied, the
  // rest of the 17-byte minimum stays zero.
  RASConnectionsList* list = nullptr;
  ULONG64 bytes = 0;
  if (!NT_SUCCESS(create_list(buffer, RasBuffer_Size(reinterpret_cast<const UCHAR*>(buffer)), &list, &bytes))) {
    return STATUS_SUCCESS;
  }
  const RasBufferVerdict verdict = RasBuffer_Check(reinterpret_cast<const UCHAR*>(list), bytes);
  if (verdict != RAS_BUFFER_SOUND) {
    LOG_ERR("RAS connections update dropped: %s", RasBuffer_VerdictText(verdict));
    obj_release(list);
    return STATUS_SUCCESS;
  }
  // The holder's reference; the creator's serves the notification. Nobody else knows the list
  // yet, so the reference cannot be refused.
  obj_addref(list);
  RASConnectionsList* old = static_cast<RASConnectionsList*>(current_obj_exchange(&gCurrent, list));
  SubscriptionPointNotify(&gUpdates, list);
  obj_release(old);
  obj_release(list);
  return STATUS_SUCCESS;
}

NTSTATUS RASConnections_Enum(const RASConnectionsList* list, PVOID context, RASConnectionsEnumCallback callback) {
  if (callback == nullptr) return STATUS_INVALID_PARAMETER;
  RASConnectionsList* taken = nullptr;
  if (list == nullptr) {
    taken = static_cast<RASConnectionsList*>(current_obj_get_referenced(&gCurrent));
    if (taken == nullptr) return STATUS_SUCCESS;
    list = taken;
  }
  const auto* header = reinterpret_cast<const UCHAR*>(list);
  if (list->header.data_size != 0) {
    const ULONG64 count = IndexedContainer_Count(header);
    for (ULONG64 n = 0; n < count; ++n) {
      const UCHAR* entry = header + sizeof(RASConnectionsHeader) + IndexedContainer_Item(header, n).offset;
      if (!callback(context, reinterpret_cast<const RASConnectionEntry*>(entry))) break;
    }
  }
  obj_release(taken);
  return STATUS_SUCCESS;
}

NTSTATUS RASConnections_LookupByGUID(const RASConnectionsList* list, const GUID* guid, PVOID context,
                                     RASConnectionsEnumCallback callback) {
  if (guid == nullptr || callback == nullptr) return STATUS_INVALID_PARAMETER;
  GuidSearch search = {guid, context, callback, false};
  RASConnections_Enum(list, &search, pass_matching);
  return search.found ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

NTSTATUS RASConnections_Updates_Subsribe(RASConnectionsUpdatedCallback callback, PVOID context, ULONG64* cookie) {
  if (cookie == nullptr) return STATUS_INVALID_PARAMETER;
  *cookie = 0;
  return SubscriptionPointSubscribe(&gUpdates, TRUE, callback, context, cookie);
}

NTSTATUS RASConnections_Updates_Unsubscribe(ULONG64 cookie) { return SubscriptionPointUnsubscribe(&gUpdates, cookie); }

}  // extern "C"
