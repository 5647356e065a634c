// The adapter operations of the host operations table (see adapters/host_operations.h).
//
// Kernel mode, up to DISPATCH_LEVEL.

#include "adapters/host_operations.h"

#include <cstring>

#include "adapter_lists.h"
#include "adapters/adapter_info.h"
#include "km/status.h"

namespace {

// The pipeline's opaque handle is the WFPAdapt itself. The getters below dereference it without a
// check, so their handle must be a live adapter.
WFPAdapt* as_adapter(PVOID adapter) { return static_cast<WFPAdapt*>(adapter); }

}  // namespace

NTSTATUS ExternalAdaptAddRef(PVOID adapter, PVOID* out) {
  // Both pointers are checked before the reference is taken, so a refused call leaves the count
  // unchanged.
  if (adapter == nullptr || out == nullptr) return STATUS_INVALID_PARAMETER;
  obj_addref(adapter);
  *out = adapter;
  return STATUS_SUCCESS;
}

// A null slot is ignored. The tests show the slot reads null after release, so a repeated release
// of the same slot drops no second reference.
VOID ExternalAdaptRelease(PVOID* slot) {
  if (slot != nullptr) obj_release_and_clear(slot);
}

// Returns the count after adding. The tests show a base count b becoming b + 5 for n = 5.
LONG ExternalAdaptAddRefs(PVOID adapter, LONG n) { return obj_addref_n(adapter, n); }

// Returns the count after dropping n references, so it mirrors ExternalAdaptAddRefs.
LONG ExternalAdaptReleaseRefs(PVOID adapter, LONG n) { return obj_release_n(adapter, n); }

NTSTATUS ExternalAdaptFindByMacAddress(const UCHAR* address, ULONG length, PVOID* out, PVOID) {
  // *out is cleared before the other checks, so every failure, including a bad address, leaves it
  // null. The final status is read back from it.
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  *out = nullptr;
  if (address == nullptr || length == 0) return STATUS_INVALID_PARAMETER;
  recursive_spinlock_acquire(&gAdaptListsLock);
  for (PLIST_ENTRY entry = gAdaptList.Flink; entry != &gAdaptList; entry = entry->Flink) {
    WFPAdapt* adapter = CONTAINING_RECORD(entry, WFPAdapt, link);
    // The lengths must match exactly. The first 5 bytes of a 6-byte address do not match it, even
    // though memcmp over 5 bytes would agree.
    if (adapter->current_address_length == length && std::memcmp(adapter->current_address, address, length) == 0) {
      // The reference is taken under the list lock, so the adapter cannot be destroyed before the
      // caller owns it. The caller gives it back with ExternalAdaptRelease.
      obj_addref(adapter);
      *out = adapter;
      break;
    }
  }
  recursive_spinlock_release(&gAdaptListsLock);
  return *out != nullptr ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

const GUID* ExternalAdaptGetGUID(PVOID adapter) { return &as_adapter(adapter)->adapter_guid; }

const MediumMarker* ExternalAdaptGetMediumId(PVOID adapter) { return &as_adapter(adapter)->medium_id; }

USHORT ExternalAdaptGetIndex(PVOID adapter) { return as_adapter(adapter)->index; }

USHORT ExternalAdaptGetIndex2(PVOID adapter) { return as_adapter(adapter)->index2; }

ULONG ExternalAdaptGetFlags(PVOID adapter) { return as_adapter(adapter)->flags; }

NTSTATUS ExternalAdaptGetConnIdByAddresses(const UCHAR* remote_address, const UCHAR* local_address, UCHAR length,
                                           GUID* guid) {
  if (guid == nullptr) return STATUS_INVALID_PARAMETER;
  AdapterConnInfo* info = nullptr;
  // On failure *guid is left unwritten. On success the looked-up record carries a reference, which
  // is dropped once its GUID is copied.
  NTSTATUS status = AdapterConnInfo_LookupByAddresses(remote_address, local_address, length, &info);
  if (!NT_SUCCESS(status)) return status;
  *guid = info->connection_guid;
  obj_release(info);
  return STATUS_SUCCESS;
}

BOOLEAN ExternalAdaptIsGUIDPresent(const GUID* guid, UCHAR require_status) {
  BOOLEAN present = FALSE;
  recursive_spinlock_acquire(&gAdaptListsLock);
  // The scan stops at the first adapter that satisfies both conditions.
  for (PLIST_ENTRY entry = gAdaptList.Flink; entry != &gAdaptList && !present; entry = entry->Flink) {
    const WFPAdapt* adapter = CONTAINING_RECORD(entry, WFPAdapt, link);
    present = std::memcmp(&adapter->adapter_guid, guid, sizeof(GUID)) == 0 &&
              (require_status == 0 || adapter->conn->status != 0);
  }
  recursive_spinlock_release(&gAdaptListsLock);
  return present;
}

AdapterConnInfo* ExternalAdaptGetConnInfo(PVOID adapter) { return as_adapter(adapter)->conn; }

const UCHAR* ExternalAdaptGetMacAddress(PVOID adapter, ULONG* length) {
  const ULONG stored = as_adapter(adapter)->current_address_length;
  // The length is written even when it is zero, so a caller never keeps a stale value.
  if (length != nullptr) *length = stored;
  return stored != 0 ? as_adapter(adapter)->current_address : nullptr;
}

VOID ExternalAdaptEnumMacAddresses(PVOID adapter, ULONG flags, ExternalAdaptMacAddressCallback callback,
                                   PVOID context) {
  // Only bit 0 of flags is tested. With flags 3 the call goes ahead, with flags 2 it does nothing.
  if ((flags & 1) == 0) return;
  const WFPAdapt* self = as_adapter(adapter);
  // At most one callback is made, always with kind 1. The current address wins, and the permanent
  // address is used only when no current one is stored.
  if (self->current_address_length != 0) {
    callback(context, 1, self->current_address_length, self->current_address);
  } else if (self->permanent_address_length != 0) {
    callback(context, 1, self->permanent_address_length, self->permanent_address);
  }
}

