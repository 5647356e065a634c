// The manager's two deferred actions, every 2 s: the expiry of idle datagram vconns
// (daVconnExpiredConnectionChecker, started with the driver's automatically started actions) and
// the removal of vconns closed at least 5 s ago (daPendedRemovingVconnReadyToCleanupChecker,
// started by Initialize_Vconn).
//
// Kernel mode: the actions at PASSIVE_LEVEL on their own threads.

#include "common/log.h"
#include "common/objects.h"
#include "common/utils.h"
#include "km/interlocked.h"
#include "km/list.h"
#include "km/status.h"
#include "vconn_manager.h"

namespace {

constexpr LONG64 kCheckPeriod = 20'000'000;  // 2 s

// The tick count `interval` (100 ns) before `now`, 0 when that is before the boot.
ULONG64 ticks_before(ULONG64 now, ULONG64 interval) {
  const ULONG64 ticks = TicksFromInterval(interval);
  return now > ticks ? now - ticks : 0;
}

struct ExpiryThresholds {
  ULONG64 idle;     // vconns without pending notifications
  ULONG64 pending;  // vconns with some
};

BOOLEAN is_expired(VconnObj* vconn, PVOID context) {
  if (vconn->kind != kVconnKindExpiring) return FALSE;
  const auto* thresholds = static_cast<const ExpiryThresholds*>(context);
  const ULONG64 threshold = ReadNoFence(&vconn->pending_notifications) > 0 ? thresholds->pending : thresholds->idle;
  return VconnLastActivity(vconn) <= threshold;
}

NTSTATUS close_expired(PVOID) {
  const ULONG64 now = CurrentTickCount();
  ExpiryThresholds thresholds = {
      .idle = ticks_before(now, static_cast<ULONG64>(ReadNoFence64(&gVconnManager.expiring_lifetime))),
      .pending = ticks_before(now, kVconnPendingExpiringLifetime),
  };
  VconnCloseMatching(is_expired, &thresholds);
  return STATUS_SUCCESS;
}

struct RemovalWalk {
  ULONG64 threshold;
  LIST_ENTRY* moved;
};

// Under the list's own lock; the walk reads the next entry first, so this one may go.
NTSTATUS take_if_due(PVOID entry, PVOID context) {
  auto* vconn = static_cast<VconnObj*>(entry);
  const auto* walk = static_cast<const RemovalWalk*>(context);
  if (VconnLastActivity(vconn) > walk->threshold) return STATUS_SUCCESS;
  obj_addref(vconn);
  NTSTATUS status = HashListRemoveEntry(&hlPendedRemovingVConnByAddr, vconn);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("HashListRemoveEntry", status);
    obj_release(vconn);
    return STATUS_SUCCESS;
  }
  InsertTailList(walk->moved, &vconn->list_link);
  return STATUS_SUCCESS;
}

// References on the vconn now, read by taking one and giving it back.
LONG references_of(VconnObj* vconn) {
  obj_addref(vconn);
  return obj_release(vconn);
}

NTSTATUS remove_due(PVOID) {
  VconnRemovePending(ticks_before(CurrentTickCount(), kVconnRemovalDelay), nullptr);
  return STATUS_SUCCESS;
}

}  // namespace

DEFERRED_ACTION(daVconnExpiredConnectionChecker, "daVconnExpiredConnectionChecker", kCheckPeriod, close_expired,
                nullptr, 1);
DEFERRED_ACTION(daPendedRemovingVconnReadyToCleanupChecker, "daPendedRemovingVconnReadyToCleanupChecker", kCheckPeriod,
                remove_due, nullptr, 0);

VOID VconnRemovePending(ULONG64 threshold, LIST_ENTRY* leaked) {
  LIST_ENTRY moved;
  InitializeListHead(&moved);
  RemovalWalk walk = {threshold, &moved};
  hash_list_for_each_item(&hlPendedRemovingVConnByAddr, take_if_due, &walk, nullptr);

  while (!IsListEmpty(&moved)) {
    VconnObj* vconn = CONTAINING_RECORD(RemoveHeadList(&moved), VconnObj, list_link);
    NTSTATUS status = SendUserNotification(kVconnNoticeRemoved, vconn, nullptr, kVconnWaitNormal, nullptr, nullptr);
    if (!NT_SUCCESS(status)) LOG_FAILED("SendUserNotification", status);
    VconnDetachTransport(vconn);
    if (leaked != nullptr && references_of(vconn) > 1) {
      InsertTailList(leaked, &vconn->list_link);
    } else {
      obj_release(vconn);
    }
  }
}
