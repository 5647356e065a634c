// The active configuration snapshot: the pointer every reader takes its snapshot from, the spin
// lock that guards it, and the references readers hold.
//
// Kernel mode, up to DISPATCH_LEVEL. A reader's reference is taken inside the lock, so a snapshot
// cannot be freed between reading the pointer and taking the reference; the replaced snapshot is
// released outside it, since its destructor may be long.

#include "common/objects.h"
#include "config_store_internal.h"
#include "km/spinlock.h"
#include "km/status.h"

ConfigStore gConfigStore = {0, &gConfigStore.startup};

NTSTATUS AuthModCfgGetActive(AuthModCfg** cfg) {
  if (cfg == nullptr) return STATUS_INVALID_PARAMETER;
  KIRQL irql;
  KeAcquireSpinLock(&gConfigStore.active_lock, &irql);
  AuthModCfg* active = gConfigStore.active;
  // The active pointer holds a reference, so the count is at least 1 here.
  if (!AuthModCfg_IsStartup(active)) obj_addref(active);
  KeReleaseSpinLock(&gConfigStore.active_lock, irql);
  *cfg = active;
  return STATUS_SUCCESS;
}

NTSTATUS AuthModCfgSetActive(AuthModCfg* cfg) {
  if (cfg == nullptr) return STATUS_INVALID_PARAMETER;
  if (!AuthModCfg_IsStartup(cfg)) obj_addref(cfg);
  KIRQL irql;
  KeAcquireSpinLock(&gConfigStore.active_lock, &irql);
  AuthModCfg* replaced = gConfigStore.active;
  gConfigStore.active = cfg;
  KeReleaseSpinLock(&gConfigStore.active_lock, irql);
  Config_ReleaseCfgRef(replaced);
  return STATUS_SUCCESS;
}

VOID Config_ReleaseCfgRef(AuthModCfg* cfg) {
  if (cfg != nullptr && !AuthModCfg_IsStartup(cfg)) obj_release(cfg);
}

extern "C" {

NTSTATUS Config_Get_Active_Cfg(AuthModCfg** cfg) { return AuthModCfgGetActive(cfg); }

VOID Config_Release_Cfg(AuthModCfg** cfg) {
  if (cfg == nullptr) return;
  Config_ReleaseCfgRef(*cfg);
  *cfg = nullptr;
}

}  // extern "C"
