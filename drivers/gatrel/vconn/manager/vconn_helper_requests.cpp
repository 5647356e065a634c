// The VConnHelper component's requests (module VConnHelper): the direction and client of an address
// pair, the enumeration of the live vconns, the freeing of an enumeration's buffer, a disconnect by
// cookie and the status snapshot.
//
// Kernel mode, up to DISPATCH_LEVEL: the enumeration holds the manager lock across both passes and
// the allocation between them, so its buffer comes from the non-paged general allocator.

#include <cstddef>
#include <cstring>

#include "common/log.h"
#include "common/memory.h"
#include "corbel/config.h"
#include "corbel/ids_signatures.h"
#include "km/rtl.h"
#include "km/status.h"
#include "trafficflt/ff_proxy_component.h"
#include "vconn_manager.h"

namespace {

// The bytes of an entry the enumeration writes: all but the reserved ones.
constexpr SIZE_T kVconnEntryWrittenBytes = offsetof(VConnHelperConnEntry, reserved);

VOID VconnFillEntry(const VconnObj* vconn, VConnHelperConnEntry* entry) {
  RtlZeroMemory(entry, sizeof(*entry));
  entry->valid_mask = kVConnHelperEntryFields;
  entry->state = static_cast<ULONG>(vconn->state);
  entry->cookie = vconn->cookie;
  entry->protocol = vconn->protocol;
  entry->direction = vconn->direction;
  entry->local = vconn->local;
  entry->remote = vconn->remote;
  if (vconn->client.filled != 0) {
    entry->session = vconn->client.session;
    entry->valid_mask |= kVConnHelperEntrySession;
  }
}

// One pass over the live vconns, under the manager lock: the entries below the capacity written
// (or handed to the routine); the vconns counted.
ULONG64 VconnEnumPass(VConnHelperConnEntry* buffer, ULONG64 capacity, VconnEnumEntryRoutine routine,
                      PVOID context) {
  // The caller must hold the manager lock, because the pass walks the shared list. Each live vconn
  // is visited once, in list order from Flink.
  ULONG64 count = 0;
  for (PLIST_ENTRY link = gVconnManager.vconns.Flink; link != &gVconnManager.vconns; link = link->Flink) {
    const VconnObj* vconn = CONTAINING_RECORD(link, VconnObj, list_link);
    VConnHelperConnEntry entry;
    VconnFillEntry(vconn, &entry);
    // In the per-entry form the buffer and capacity are ignored. An entry is counted only when the
    // routine accepts it.
    if (routine != nullptr) {
      if (routine(&entry, context)) ++count;
      continue;
    }
    // Only the bytes before `reserved` are copied, so the reserved bytes of a caller's buffer keep
    // whatever the caller left there. The count still grows past the capacity so the caller learns
    // the full total. For example, with 5 vconns and capacity 2, slots 0 and 1 are written and 5
    // is returned.
    if (buffer != nullptr && count < capacity) std::memcpy(&buffer[count], &entry, kVconnEntryWrittenBytes);
    ++count;
  }
  return count;
}

// Passes no routine, so a null request buffer makes VconnEnumConnections allocate one that the
// caller must hand back through the free request.
NTSTATUS VconnHelperEnumerate(VConnHelperEnumRequest* request) {
  if (request == nullptr) return STATUS_INVALID_PARAMETER;
  return VconnEnumConnections(request->buffer, request->capacity, &request->result, &request->written,
                              &request->counted, nullptr, nullptr);
}

// A null request or a null buffer is not an error and frees nothing. Clearing the pointer
// afterwards turns a repeated free of the same request into a no-op.
NTSTATUS VconnHelperFree(VConnHelperFreeRequest* request) {
  if (request != nullptr && request->buffer != nullptr) {
    mem_free_n(&gTbanAlloc, request->buffer);
    request->buffer = nullptr;
  }
  return STATUS_SUCCESS;
}

// The request's own fields are the outputs: the direction is written in place and the clients
// array is filled by the lookup.
NTSTATUS VconnHelperConnectionInfo(ConnInfoByAddressesRequest* request) {
  if (request == nullptr) return STATUS_INVALID_PARAMETER;
  return VconnGetConnectionInfoByAddresses(request->local, request->remote, &request->direction, request->clients);
}

}  // namespace

// The outputs are reset before any work. With no caller buffer and no routine, the first pass only
// counts, a buffer of exactly that many entries is allocated, and a second pass fills it. The lock
// is held across both passes and the allocation, so the set cannot change in between. For example,
// with 3 live vconns, pass one returns 3, three entries are allocated, and pass two writes all 3.
NTSTATUS VconnEnumConnections(VConnHelperConnEntry* buffer, ULONG64 capacity, VConnHelperConnEntry** result,
                              ULONG64* written, ULONG64* counted, VconnEnumEntryRoutine routine, PVOID context) {
  if (result == nullptr || written == nullptr) return STATUS_INVALID_PARAMETER;
  *result = nullptr;
  *written = 0;
  if (counted != nullptr) *counted = 0;
  recursive_spinlock_acquire(&gVconnManager.lock);
  ULONG64 count = VconnEnumPass(buffer, capacity, routine, context);
  // Nothing is allocated for zero vconns, so that case ends with result null and written 0.
  if (count != 0 && buffer == nullptr && routine == nullptr) {
    PVOID block = nullptr;
    const NTSTATUS status = mem_alloc_n(&gTbanAlloc, count * sizeof(VConnHelperConnEntry), &block);
    if (!NT_SUCCESS(status)) {
      // The lock must be released before returning. The outputs keep the null and zero values set
      // above.
      recursive_spinlock_release(&gVconnManager.lock);
      return status;
    }
    // The pass never writes the reserved bytes, so zeroing here is what leaves them zero in a
    // driver-allocated buffer.
    RtlZeroMemory(block, count * sizeof(VConnHelperConnEntry));
    buffer = static_cast<VConnHelperConnEntry*>(block);
    capacity = count;
    count = VconnEnumPass(buffer, capacity, nullptr, nullptr);
  }
  recursive_spinlock_release(&gVconnManager.lock);
  *result = buffer;
  *written = routine != nullptr ? count : (capacity < count ? capacity : count);
  if (counted != nullptr) *counted = count;
  return STATUS_SUCCESS;
}

// Holds a strong reference to the vconn for the whole call. An unknown cookie returns the lookup's
// failure, after logging it. The control is released after the disconnect attempt, whatever its
// outcome, and the vconn reference is dropped last. The status returned is from the control lookup
// or the disconnect.
NTSTATUS VconnDisconnectByCookie(ULONG64 cookie) {
  VconnObj* vconn = nullptr;
  NTSTATUS status = VconnGetConnectionStrongPtrByCookie(cookie, &vconn);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("VconnGetConnectionStrongPtrByCookie", status);
    return status;
  }
  VConnControl* control = nullptr;
  status = VconnObjGetVConnControl(vconn, &control);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("VconnObjGetVConnControl", status);
  } else {
    // A transport without a disconnect operation reports STATUS_NOT_IMPLEMENTED instead of calling
    // through null.
    status = control->ops->disconnect != nullptr ? control->ops->disconnect(control) : STATUS_NOT_IMPLEMENTED;
    if (!NT_SUCCESS(status)) LOG_FAILED("VConnControlDisconnect", status);
    control->ops->release(control);
  }
  VconnRelease(&vconn);
  return status;
}

NTSTATUS VconnHelperStatusSnapshot(VConnHelperStatus* status) {
  if (status == nullptr) return STATUS_INVALID_PARAMETER;
  recursive_spinlock_acquire(&gVconnManager.lock);
  // The live count is read under the manager lock. live_valid is OR-ed, so any bits the caller
  // already set are kept.
  const LONG live = hlVConnByAddr.count;
  recursive_spinlock_release(&gVconnManager.lock);
  status->live_valid |= 1;
  status->live = live;
  AuthModCfg* cfg = nullptr;
  // Without an active configuration only the live fields are filled, and the call still succeeds.
  if (!NT_SUCCESS(Config_Get_Active_Cfg(&cfg))) return STATUS_SUCCESS;
  const UCHAR* ids = cfg->ids_config;
  // The IDS fields are written only when the configuration block is present and at least its fixed
  // size. Otherwise they keep the caller's values. Each switch is taken from the low bit of its
  // byte.
  if (ids != nullptr && cfg->ids_config_size >= kIDSConfigFixedSize) {
    UCHAR flags = kVConnHelperIdsValid;
    if ((ids[kIDSConfigSignatureDetectionOffset] & 1) != 0) flags |= kVConnHelperIdsSignatureDetection;
    if ((ids[kIDSConfigHttpInspectionOffset] & 1) != 0) flags |= kVConnHelperIdsHttpInspection;
    if ((ids[kIDSConfigRawStreamSignaturesOffset] & 1) != 0) flags |= kVConnHelperIdsRawStreamSignatures;
    status->ids_flags = flags;
    status->signatures = static_cast<ULONG>(SigIDS_GetSignatureCount(cfg));
    status->detections = ff_signature_detection_count();
  }
  Config_Release_Cfg(&cfg);
  return STATUS_SUCCESS;
}

// The first parameter is unused. A null request is refused here, and each handler checks its own
// arguments: null is refused for connection info, enumerate, disconnect and status, but accepted
// as a no-op by free. A code not in the switch returns STATUS_NOT_IMPLEMENTED.
NTSTATUS VconnHelperDispatchRequest(PVOID, VConnHelperRequest* request) {
  if (request == nullptr) return STATUS_INVALID_PARAMETER;
  switch (request->code) {
    case kVConnHelperConnectionInfoByAddresses:
      return VconnHelperConnectionInfo(static_cast<ConnInfoByAddressesRequest*>(request->arguments));
    case kVConnHelperEnumConnections:
      return VconnHelperEnumerate(static_cast<VConnHelperEnumRequest*>(request->arguments));
    case kVConnHelperFreeEnumBuffer:
      return VconnHelperFree(static_cast<VConnHelperFreeRequest*>(request->arguments));
    case kVConnHelperDisconnect: {
      const auto* disconnect = static_cast<const VConnHelperDisconnectRequest*>(request->arguments);
      return disconnect != nullptr ? VconnDisconnectByCookie(disconnect->cookie) : STATUS_INVALID_PARAMETER;
    }
    case kVConnHelperStatusSnapshot:
      return VconnHelperStatusSnapshot(static_cast<VConnHelperStatus*>(request->arguments));
    default:
      return STATUS_NOT_IMPLEMENTED;
  }
}
