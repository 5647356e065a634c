// The configuration-updated subscribers: the array of callbacks that every successful refresh
// calls, and its subscription and removal.
//
// Kernel mode, PASSIVE_LEVEL, under the subscriber RecursiveWaitLock, which refreshes hold too.
// The array is replaced, never edited in place, except that a removal clears its entry. Callbacks
// run under the lock, one after the other; the lock is re-entrant, so a callback may subscribe,
// unsubscribe or refresh on the same thread. While a round of calls runs, entries never move: a
// removal only clears its entry and the array is rebuilt once the round is over, so that no other
// subscriber is skipped or called twice and the round never reads a freed array. A refresh from a
// callback tells every subscriber of its newer snapshot and ends the round it interrupted, so no
// subscriber sees an older snapshot after a newer one.

#include "common/log.h"
#include "common/memory.h"
#include "config_store_internal.h"
#include "km/irql.h"
#include "km/rtl.h"
#include "km/status.h"

namespace {

// The subscriber limit; lower only while a test runs.
ULONG max_subscribers = kConfigMaxSubscribers;

// The index of the callback in the array, or the count when it is not there.
ULONG find_subscriber(ConfigUpdatedCallback callback) {
  ULONG n = 0;
  while (n < gConfigStore.subscriber_count && gConfigStore.subscribers[n] != callback) ++n;
  return n;
}

// Under the lock: the array without its null entries (no array when none are left). On failure the
// array stays as it is, nulls included; rounds skip them.
NTSTATUS rebuild_without_removed() {
  ULONG kept = 0;
  for (ULONG n = 0; n < gConfigStore.subscriber_count; ++n) kept += gConfigStore.subscribers[n] != nullptr ? 1 : 0;
  ConfigUpdatedCallback* rebuilt = nullptr;
  if (kept != 0) {
    PVOID block = nullptr;
    NTSTATUS status = mem_alloc_n(&gTbanAlloc, SIZE_T{kept} * sizeof(ConfigUpdatedCallback), &block);
    if (!NT_SUCCESS(status)) return status;
    rebuilt = static_cast<ConfigUpdatedCallback*>(block);
    ULONG next = 0;
    for (ULONG n = 0; n < gConfigStore.subscriber_count; ++n) {
      if (gConfigStore.subscribers[n] != nullptr) rebuilt[next++] = gConfigStore.subscribers[n];
    }
  }
  if (gConfigStore.subscribers != nullptr) mem_free_n(&gTbanAlloc, gConfigStore.subscribers);
  gConfigStore.subscribers = rebuilt;
  gConfigStore.subscriber_count = kept;
  return STATUS_SUCCESS;
}

// Under the lock.
NTSTATUS subscribe_locked(ConfigUpdatedCallback callback, ULONG call_now) {
  const ULONG count = gConfigStore.subscriber_count;
  if (count >= max_subscribers) {
    LOG_ERR("Configuration: too many subscribers");
    return STATUS_IMPLEMENTATION_LIMIT;
  }
  if (find_subscriber(callback) != count) return STATUS_UNSUCCESSFUL;

  PVOID block = nullptr;
  NTSTATUS status = mem_alloc_n(&gTbanAlloc, (SIZE_T{count} + 1) * sizeof(ConfigUpdatedCallback), &block);
  if (!NT_SUCCESS(status)) return status;
  auto* grown = static_cast<ConfigUpdatedCallback*>(block);
  if (count != 0) RtlCopyMemory(grown, gConfigStore.subscribers, SIZE_T{count} * sizeof(ConfigUpdatedCallback));
  grown[count] = callback;
  // A round in progress on this thread reads the array afresh for every call, so the old one may
  // go at once.
  if (gConfigStore.subscribers != nullptr) mem_free_n(&gTbanAlloc, gConfigStore.subscribers);
  gConfigStore.subscribers = grown;
  gConfigStore.subscriber_count = count + 1;

  if (call_now != 0) {
    AuthModCfg* active = nullptr;
    AuthModCfgGetActive(&active);
    callback(active);
    Config_ReleaseCfgRef(active);
  }
  return STATUS_SUCCESS;
}

// Under the lock. Null is never subscribed (a null entry is a removed one).
NTSTATUS unsubscribe_locked(ConfigUpdatedCallback callback) {
  if (callback == nullptr) return STATUS_UNSUCCESSFUL;
  const ULONG index = find_subscriber(callback);
  if (index == gConfigStore.subscriber_count) return STATUS_UNSUCCESSFUL;
  gConfigStore.subscribers[index] = nullptr;
  if (gConfigStore.notifying != 0) {
    gConfigStore.rebuild_pending = TRUE;
    return STATUS_SUCCESS;
  }
  return rebuild_without_removed();
}

}  // namespace

VOID Config_NotifySubscribers(AuthModCfg* cfg) {
  ++gConfigStore.notifying;
  const ULONG64 round = ++gConfigStore.notify_rounds;
  // The array and its count are read again for every call: a callback may have replaced the array
  // (a subscription) or cleared entries in it (a removal). A callback that refreshed has had every
  // subscriber told of a newer snapshot already; this round's is stale by then, and ends.
  for (ULONG n = 0; n < gConfigStore.subscriber_count && gConfigStore.notify_rounds == round; ++n) {
    ConfigUpdatedCallback callback = gConfigStore.subscribers[n];
    if (callback != nullptr) callback(cfg);
  }
  if (--gConfigStore.notifying == 0 && gConfigStore.rebuild_pending) {
    gConfigStore.rebuild_pending = FALSE;
    rebuild_without_removed();
  }
}

VOID Config_DropSubscribers() {
  if (gConfigStore.subscribers != nullptr || gConfigStore.subscriber_count != 0) {
    LOG_ERR("Somebody forgot to unsubscribe");
  }
  if (gConfigStore.subscribers != nullptr) mem_free_n(&gTbanAlloc, gConfigStore.subscribers);
  gConfigStore.subscribers = nullptr;
  gConfigStore.subscriber_count = 0;
}

ULONG Config_SetSubscriberLimitForTesting(ULONG limit) {
  const ULONG replaced = max_subscribers;
  max_subscribers = limit;
  return replaced;
}

extern "C" {

NTSTATUS Config_Subscribe_Cfg_Updated(ConfigUpdatedCallback callback, ULONG call_now) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) return STATUS_INVALID_LEVEL;
  if (callback == nullptr) return STATUS_INVALID_PARAMETER;
  recursive_waitlock_acquire(&gConfigStore.subscriber_lock);
  NTSTATUS status = subscribe_locked(callback, call_now);
  recursive_waitlock_release(&gConfigStore.subscriber_lock);
  return status;
}

NTSTATUS Config_Unsubscribe_Cfg_Updated(ConfigUpdatedCallback callback) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) return STATUS_INVALID_LEVEL;
  recursive_waitlock_acquire(&gConfigStore.subscriber_lock);
  NTSTATUS status = unsubscribe_locked(callback);
  recursive_waitlock_release(&gConfigStore.subscriber_lock);
  return status;
}

}  // extern "C"
