// The intrusion detector's IDSConfig copy (module IDSConfig): taken from every configuration
// update, swapped in whole so that each analysis reads one consistent copy, and handed to the
// subscribers of the kind "gvIDSConfigSubscribers" in two passes. Its own subscriber, the clean-up
// control, runs the periodic clean-up while detection is on and sets the hosts' lifetime.
//
// Kernel mode: updates and the module steps at PASSIVE_LEVEL; IDSConfig_Acquire up to
// DISPATCH_LEVEL.

#include <algorithm>
#include <cstring>

#include "common/log.h"
#include "common/objects.h"
#include "ids_internal.h"
#include "ids_cleanup.h"
#include "km/pool.h"
#include "km/spinlock.h"
#include "km/status.h"

// Only the address matters: it keys gv_for_each_item to the subscribers registered with
// IDS_CONFIG_SUBSCRIBER.
const UCHAR IDS_CONFIG_SUBSCRIBER_MARKER = 0;

namespace {

// The start-up copy made by new_copy(nullptr) keeps its bytes as this allocation leaves them.
const VarAlloc config_copy_memory = {kVarAllocDefaultNonPaged, km::pool_tag("tiCf"), NormalPoolPriority,
                                     kVarAllocZero};
const ObjClass config_copy_class = {kObjClassSignature, nullptr, nullptr, obj_free_variable, nullptr,
                                    &config_copy_memory};

KSPIN_LOCK gCopyLock;
IDSConfigCopy* gCopy;  // referenced; swapped under gCopyLock
UCHAR gInitialised;    // set after the first update since start
// Recomputed on every clean-up control call; read relaxed because it is a single independent
// value.
std::atomic<LONG64> gHostLifetime{kIdsHostLifetimeAtStart};

// On success *copy receives a referenced object with all of bytes copied; on failure *copy is left
// untouched.
NTSTATUS new_copy(const UCHAR* bytes, IDSConfigCopy** copy) {
  PVOID body = nullptr;
  const NTSTATUS status = obj_create_n(&config_copy_class, sizeof(IDSConfigCopy), &body);
  if (!NT_SUCCESS(status)) return status;
  auto* made = static_cast<IDSConfigCopy*>(body);
  if (bytes != nullptr) std::memcpy(made->bytes, bytes, sizeof made->bytes);
  *copy = made;
  return STATUS_SUCCESS;
}

// The returned previous copy still carries the reference gCopy held, so the caller must release
// it.
IDSConfigCopy* swap_copy(IDSConfigCopy* copy) {
  KIRQL irql;
  KeAcquireSpinLock(&gCopyLock, &irql);
  IDSConfigCopy* previous = gCopy;
  gCopy = copy;
  KeReleaseSpinLock(&gCopyLock, irql);
  return previous;
}

struct SubscriberWalk {
  const IDSConfigUpdate* update;
};

NTSTATUS call_subscriber_item(void* item, void* context) {
  return IDSCallSubscriber(static_cast<const IDSConfigSubscriber*>(item), static_cast<SubscriberWalk*>(context)->update);
}

// The port scan window replaces the default only when it is at least 30000 ms, while the DoS
// window and SYN lifetime can only raise the result. For example, with port scan and SYN flood
// enabled, a 20000 ms window leaves the default, and a 60000 ms SYN lifetime then raises it to
// 60000 ms if that is larger.
LONG64 host_lifetime(const UCHAR* config) {
  const ULONG detectors = read_le32(config + kIdsCfgDetectors);
  LONG64 lifetime = kIdsHostLifetimeDefault;
  if ((detectors & kIdsDetectPortScan) != 0) {
    const ULONG window = read_le32(config + kIdsCfgPortScanWindow);
    if (window >= 30000) lifetime = window * kIdsMillisecond;
  }
  if ((detectors & kIdsDetectDoS) != 0) {
    lifetime = std::max<LONG64>(lifetime, read_le32(config + kIdsCfgDoSWindow) * kIdsMillisecond);
  }
  if ((detectors & kIdsDetectSynFlood) != 0) {
    lifetime = std::max<LONG64>(lifetime, read_le32(config + kIdsCfgSynLifetime) * kIdsMillisecond);
  }
  return lifetime;
}

// A copy is installed before subscribing, so IDSConfigOnCfgUpdated always finds a previous copy
// whose bytes it can read.
NTSTATUS Initialize_IDSConfig() {
  KeInitializeSpinLock(&gCopyLock);
  gInitialised = 0;
  gHostLifetime.store(kIdsHostLifetimeAtStart);
  IDSConfigCopy* zeroed = nullptr;
  NTSTATUS status = new_copy(nullptr, &zeroed);
  if (!NT_SUCCESS(status)) return status;
  obj_release(swap_copy(zeroed));
  status = Config_Subscribe_Cfg_Updated(IDSConfigOnCfgUpdated, 1);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("Config_Subscribe_Cfg_Updated", status);
    // Without the subscription the copy is withdrawn again and the failure is returned.
    obj_release(swap_copy(nullptr));
  }
  return status;
}

// Unsubscribing first keeps an update from swapping a copy back in after it is cleared; the reset
// flag makes the next update after a restart count as first.
VOID Cleanup_IDSConfig() {
  Config_Unsubscribe_Cfg_Updated(IDSConfigOnCfgUpdated);
  obj_release(swap_copy(nullptr));
  gInitialised = 0;
}

}  // namespace

GVI_MODULE("Initialize_IDSConfig", nullptr, Initialize_IDSConfig, "Cleanup_IDSConfig", Cleanup_IDSConfig);

// Called in both passes of every update, also one that repeats the bytes: whether the clean-up
// runs follows the switch as it stands, not only its changes.
IDS_CONFIG_SUBSCRIBER("IDSCleanupControl", IDSCleanupControl, kIdsSubscriberSecondPass);

// The reference is added under the lock, so a concurrent swap cannot free the copy between reading
// and referencing it. The result is null after module clean-up, and a non-null result must be
// passed to IDSConfig_Release.
IDSConfigCopy* IDSConfig_Acquire() {
  KIRQL irql;
  KeAcquireSpinLock(&gCopyLock, &irql);
  IDSConfigCopy* copy = gCopy;
  if (copy != nullptr) obj_addref(copy);
  KeReleaseSpinLock(&gCopyLock, irql);
  return copy;
}

VOID IDSConfig_Release(IDSConfigCopy* copy) { obj_release(copy); }

LONG64 IDSConfig_HostLifetime() { return gHostLifetime.load(std::memory_order_relaxed); }

VOID IDSConfigOnCfgUpdated(AuthModCfg* cfg) {
  const UCHAR* ids = nullptr;
  NTSTATUS status = Config_Get_Current_Server_Policy_IDSConfig(cfg, &ids);
  IDSConfigCopy* copy = nullptr;
  if (NT_SUCCESS(status)) status = new_copy(ids, &copy);
  // If the policy cannot be read or copied, the current copy stays in place and no subscriber is
  // called.
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("IDSConfigOnCfgUpdated", status);
    return;
  }
  IDSConfigCopy* previous = swap_copy(copy);
  // The update points into the previous copy's bytes, so that copy is released only after both
  // passes.
  IDSConfigUpdate update = {cfg, previous->bytes, copy->bytes, 0};
  if (gInitialised == 0) update.flags |= kIdsUpdateFirst;
  if (std::memcmp(previous->bytes, copy->bytes, sizeof copy->bytes) != 0) update.flags |= kIdsUpdateChanged;
  gInitialised = 1;
  IDSNotifySubscribers(&update);
  obj_release(previous);
}

// Both passes walk every subscriber over the same update; the second-pass flag is set between
// them, and subscribers' results are ignored.
NTSTATUS IDSNotifySubscribers(IDSConfigUpdate* update) {
  SubscriberWalk walk = {update};
  gv_for_each_item(&IDS_CONFIG_SUBSCRIBER_MARKER, call_subscriber_item, &walk, FALSE);
  update->flags |= kIdsUpdateSecondPass;
  gv_for_each_item(&IDS_CONFIG_SUBSCRIBER_MARKER, call_subscriber_item, &walk, FALSE);
  return STATUS_SUCCESS;
}

// A second-pass subscriber is called in both passes, and all others only in the first. On-change
// subscribers skip updates that are neither first nor changed, so SecondPass with OnChange on a
// bare second-pass update is skipped.
NTSTATUS IDSCallSubscriber(const IDSConfigSubscriber* subscriber, const IDSConfigUpdate* update) {
  if (subscriber->routine == nullptr) return STATUS_SUCCESS;
  const bool second_pass = (update->flags & kIdsUpdateSecondPass) != 0;
  if (second_pass && (subscriber->flags & kIdsSubscriberSecondPass) == 0) return STATUS_SUCCESS;
  if ((subscriber->flags & kIdsSubscriberOnChange) != 0 &&
      (update->flags & (kIdsUpdateChanged | kIdsUpdateFirst)) == 0) {
    return STATUS_SUCCESS;
  }
  subscriber->routine(update);
  return STATUS_SUCCESS;
}

// The running state is compared with the switch on every call, so a start that failed is tried
// again on the next pass. Hosts are removed only in the second pass while detection is off, and
// the lifetime is recomputed each time.
VOID IDSCleanupControl(const IDSConfigUpdate* update) {
  const bool on = IDSConfig_IsOn(update->current);
  if (on != IDSCleanup_IsRunning()) {
    if (on) {
      IDSCleanup_Start();
    } else {
      IDSCleanup_Stop();
    }
  }
  if ((update->flags & kIdsUpdateSecondPass) != 0 && !on) IDSHostsRemoveAll();
  gHostLifetime.store(host_lifetime(update->current), std::memory_order_relaxed);
}
