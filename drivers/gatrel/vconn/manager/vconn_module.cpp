// The manager's module (VirtualConnectionsMgr): the service entries registered early, the start
// and stop that the filter core's step calls (Initialize_Vconn, Cleanup_Vconn), and the
// configuration update with the idle lifetime and the policy block.
//
// Kernel mode, PASSIVE_LEVEL; VconnLearningModeOn and VconnServiceTdiWfp up to DISPATCH_LEVEL.

#include <cstring>

#include "common/auto_init.h"
#include "common/bytes.h"
#include "common/log.h"
#include "common/objects.h"
#include "corbel/config.h"
#include "km/interlocked.h"
#include "km/list.h"
#include "km/status.h"
#include "support/sleep.h"
#include "vconn_manager.h"

namespace {

// UDPVirtualConnectionLifeTime, u32 milliseconds.
constexpr ULONG kPolicyExpiringLifetimeOffset = 5;
// Learning mode off (bits 0 and 1 clear, bit 3 set) until the first update.
constexpr UCHAR kPolicyLearningDefault = 0x08;

// Cleanup_Vconn waits at most kLeakRounds rounds of kLeakRoundMs each, 3 × 200 ms = 600 ms in
// total, for other holders of leaked vconns to let go.
constexpr ULONG kLeakRounds = 3;
constexpr UINT32 kLeakRoundMs = 200;

// Registers the three service names in order and stores each entry in gVconnManager. The first
// failed registration returns its status at once, so the entries already registered stay stored
// and the later ones stay unset.
NTSTATUS Initialize_Early_VirtualConnectionsMgr() {
  struct Service {
    PCWSTR name;
    const ServiceIdEntry** entry;
  };
  const Service services[] = {{u"TDI&WFP", &gVconnManager.tdi_wfp},
                              {u"NDIS_Norm", &gVconnManager.ndis_norm},
                              {u"NDIS_Sys", &gVconnManager.ndis_sys}};
  for (const Service& service : services) {
    ServiceIdEntry* entry = nullptr;
    NTSTATUS status = Config_RegisterDicServiceID(service.name, &entry);
    if (!NT_SUCCESS(status)) return status;
    *service.entry = entry;
  }
  return STATUS_SUCCESS;
}

VOID Cleanup_Late_VirtualConnectionsMgr() {}

// The whole block is written under policy_lock, so VconnLearningModeOn never reads a half-copied
// byte. A null block resets it to zeros, with only the learning byte set to its default.
VOID set_policy_block(const UCHAR* block) {
  KIRQL irql;
  KeAcquireSpinLock(&gVconnManager.policy_lock, &irql);
  if (block != nullptr) {
    std::memcpy(gVconnManager.policy_block, block, kVconnPolicyBlockBytes);
  } else {
    std::memset(gVconnManager.policy_block, 0, kVconnPolicyBlockBytes);
    gVconnManager.policy_block[kVconnPolicyLearningByte] = kPolicyLearningDefault;
  }
  KeReleaseSpinLock(&gVconnManager.policy_lock, irql);
}

VOID VconnOnCfgUpdated(AuthModCfg* cfg) {
  const UCHAR* policy = nullptr;
  if (!NT_SUCCESS(Config_Get_Current_Server_Policy(cfg, &policy))) return;
  // The policy holds milliseconds and the lifetime is kept in 100 ns units: 20000 ms becomes
  // 200,000,000.
  const ULONG lifetime_ms = read_le32(policy + kPolicyExpiringLifetimeOffset);
  const LONG64 lifetime = static_cast<LONG64>(lifetime_ms) * 10'000;
  // Only a changed value is logged, because the exchange returns the old lifetime. A repeated
  // policy stores the same number and writes no line.
  if (InterlockedExchange64(&gVconnManager.expiring_lifetime, lifetime) != lifetime) {
    LOG_DBG("Vconn configuration update: UDPVirtualConnectionLifeTime is set to %I64d",
            static_cast<LONG64>(lifetime_ms));
  }
  set_policy_block(policy + kVconnPolicyBlockOffset);
}

VOID stop_action(DeferredActionThread* action) {
  NTSTATUS status = DeferredActionsThreadManualShutdown(action);
  if (!NT_SUCCESS(status)) LOG_FAILED("DeferredActionsThreadManualShutdown", status);
}

// Walks the circular list back to its head, so an empty list counts 0.
SIZE_T count_of(const LIST_ENTRY* list) {
  SIZE_T count = 0;
  for (const LIST_ENTRY* link = list->Flink; link != list; link = link->Flink) ++count;
  return count;
}

// Lets go of every leaked vconn whose other holders are gone.
VOID drop_released(LIST_ENTRY* leaked) {
  // The next link is read before the current one may be unlinked.
  for (LIST_ENTRY *link = leaked->Flink, *next = link->Flink; link != leaked; link = next, next = link->Flink) {
    VconnObj* vconn = CONTAINING_RECORD(link, VconnObj, list_link);
    // Taking and giving back one reference yields the count. More than 1 means someone besides
    // this list still holds the vconn, so it stays.
    obj_addref(vconn);
    if (obj_release(vconn) > 1) continue;
    RemoveEntryList(link);
    obj_release(vconn);
  }
}

}  // namespace

GVI_MODULE("Initialize_Early_VirtualConnectionsMgr", nullptr, Initialize_Early_VirtualConnectionsMgr,
           "Cleanup_Late_VirtualConnectionsMgr", Cleanup_Late_VirtualConnectionsMgr);

// The defaults are set before subscribing, so a configuration update received after the
// subscription overwrites them. A failed step runs Cleanup_Vconn to undo what was done.
NTSTATUS Initialize_Vconn() {
  VconnListsReset();
  InterlockedExchange64(&gVconnManager.expiring_lifetime, kVconnDefaultExpiringLifetime);
  set_policy_block(nullptr);
  NTSTATUS status = Config_Subscribe_Cfg_Updated(VconnOnCfgUpdated, 1);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("Config_Subscribe_Cfg_Updated", status);
    Cleanup_Vconn();
    return status;
  }
  status = DeferredActionsThreadManualStart(&daPendedRemovingVconnReadyToCleanupChecker);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("DeferredActionsThreadManualStart(daPendedRemovingVconnReadyToCleanupChecker)", status);
    Cleanup_Vconn();
    return status;
  }
  return STATUS_SUCCESS;
}

VOID Cleanup_Vconn() {
  // Both checkers are stopped before the close and the final removal below, which does the removal
  // checker's work itself.
  stop_action(&daVconnExpiredConnectionChecker);
  stop_action(&daPendedRemovingVconnReadyToCleanupChecker);
  // Not subscribed (a failed start) answers STATUS_UNSUCCESSFUL, which changes nothing.
  Config_Unsubscribe_Cfg_Updated(VconnOnCfgUpdated);
  VconnCloseMatching(nullptr, nullptr);

  LIST_ENTRY leaked;
  InitializeListHead(&leaked);
  // A threshold of ~0 takes every pending vconn whatever its last activity. The ones still held
  // elsewhere come back in leaked, with the list's reference kept.
  VconnRemovePending(~0ULL, &leaked);
  // Each round logs, sleeps and then drops what was let go. A vconn held throughout gives 3 lines,
  // then a 4th after the loop. If it is let go at 300 ms: a line, 200 ms, still held; a line, 400
  // ms, dropped; the list is empty and the function returns.
  for (ULONG round = 0; round < kLeakRounds && !IsListEmpty(&leaked); ++round) {
    LOG_ERR("Detected %Iu leaked connection objects", count_of(&leaked));
    SleepMilliseconds(kLeakRoundMs);
    drop_released(&leaked);
  }
  if (IsListEmpty(&leaked)) return;
  LOG_ERR("Detected %Iu leaked connection objects", count_of(&leaked));
  // Left to their holders: whoever lets go last frees it.
  while (!IsListEmpty(&leaked)) obj_release(CONTAINING_RECORD(RemoveHeadList(&leaked), VconnObj, list_link));
}

// The learning byte is read under the same lock that set_policy_block writes under.
BOOLEAN VconnLearningModeOn() {
  KIRQL irql;
  KeAcquireSpinLock(&gVconnManager.policy_lock, &irql);
  const UCHAR flags = gVconnManager.policy_block[kVconnPolicyLearningByte];
  KeReleaseSpinLock(&gVconnManager.policy_lock, irql);
  return (flags & kVconnPolicyLearningMode) != 0 ? TRUE : FALSE;
}

// Null until the early step has registered the entry.
const ServiceIdEntry* VconnServiceTdiWfp() { return gVconnManager.tdi_wfp; }
