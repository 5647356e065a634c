// The module steps of IDSAnalyzatorMain and its periodic clean-up daCleanupAndUnblock.
//
// Kernel mode, PASSIVE_LEVEL.

#include "ids_cleanup.h"

#include "common/deferred_actions.h"
#include "common/log.h"
#include "ids_internal.h"
#include "km/status.h"

namespace {

std::atomic<bool> gCleanupRunning{false};

NTSTATUS Initialize_IDSAnalyzatorMain() {
  IDSHosts_Initialize();
  IDSEvents_Initialize();
  gCleanupRunning.store(false);
  return STATUS_SUCCESS;
}

VOID Cleanup_IDSAnalyzatorMain() {
  IDSCleanup_Stop();
  IDSEventsDiscard();
}

}  // namespace

DEFERRED_ACTION(daCleanupAndUnblock, "daCleanupAndUnblock", kIdsCleanupPeriod, IDSCleanupAndUnblock, nullptr, 0);

GVI_MODULE("Initialize_IDSAnalyzatorMain", nullptr, Initialize_IDSAnalyzatorMain, "Cleanup_IDSAnalyzatorMain",
           Cleanup_IDSAnalyzatorMain);

VOID IDSCleanup_Start() {
  const NTSTATUS status = DeferredActionsThreadManualStart(&daCleanupAndUnblock);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("DeferredActionsThreadManualStart(daCleanupAndUnblock)", status);
    return;
  }
  gCleanupRunning.store(true);
}

VOID IDSCleanup_Stop() {
  if (!gCleanupRunning.exchange(false)) return;
  const NTSTATUS status = DeferredActionsThreadManualShutdown(&daCleanupAndUnblock);
  if (!NT_SUCCESS(status)) LOG_FAILED("DeferredActionsThreadManualShutdown(daCleanupAndUnblock)", status);
}

bool IDSCleanup_IsRunning() { return gCleanupRunning.load(); }

NTSTATUS IDSCleanupAndUnblock(PVOID) {
  IDSEventsFlush();
  IDSConfigCopy* config = IDSConfig_Acquire();
  if (config != nullptr) {
    IDSHostsCleanup(config->bytes, IDSNow());
    IDSConfig_Release(config);
  }
  return STATUS_SUCCESS;
}
