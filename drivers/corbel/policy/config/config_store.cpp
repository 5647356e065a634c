// The configuration store's module steps and its reload, Config_Refresh: read the "USN" blob, build
// a new snapshot from its records, complete it with the load-finished steps of the modules that
// keep pieces in it, make it active and tell the subscribers.
//
// Kernel mode, PASSIVE_LEVEL: the module steps on the loading and unloading thread, a refresh on
// its caller's thread. Refreshes run one at a time under the subscriber lock, from the blob read
// to the last subscriber call, so the newest blob read is the one left active and every
// subscriber sees the snapshots in the order they became active.

#include "common/auto_init.h"
#include "common/log.h"
#include "common/objects.h"
#include "common/registry_helpers.h"
#include "common/string_buffers.h"
#include "config_store_internal.h"
#include "corbel/associations.h"
#include "km/irql.h"
#include "km/spinlock.h"
#include "km/status.h"
#include "km/system.h"
#include "policy/config/sd87_report.h"

namespace {

constexpr WCHAR kConfigPointerName[] = u"USN";

NTSTATUS early_initialize_part(void* item, void*) {
  auto* hooks = static_cast<const ConfigPartHooks*>(item);
  if (hooks->early_initialize != nullptr) hooks->early_initialize();
  return STATUS_SUCCESS;
}

NTSTATUS clean_up_part(void* item, void*) {
  auto* hooks = static_cast<const ConfigPartHooks*>(item);
  if (hooks->cleanup != nullptr) hooks->cleanup();
  return STATUS_SUCCESS;
}

// The load-finished steps (OnDeserializationFinished): each module's, in list order.
NTSTATUS on_deserialization_finished(AuthModCfg* cfg) {
  for (ULONG n = 0; n < cfg->part_count; ++n) {
    const AuthModCfgPart& slot = cfg->parts[n];
    if (slot.hooks->load_finished == nullptr) continue;
    NTSTATUS status = slot.hooks->load_finished(cfg, slot.part);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

// The new snapshot from a blob that has been read, made active on success. A failed step leaves
// the active snapshot as it was and releases the new one with everything it took.
NTSTATUS load_and_activate(const VOID* blob, ULONG64 blob_size, AuthModCfg** loaded) {
  AuthModCfg* cfg = nullptr;
  NTSTATUS status = AuthModCfg_Create(&cfg);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("AuthModCfg_Create", status);
    return status;
  }

  ConfigLoad load = {cfg, {}};
  status =
      SD87_DeserializeAndReport(SD87_CONTAINER_AUTH_CONFIGURATION, blob, blob_size, Config_ReadRecord, &load, nullptr);
  if (NT_SUCCESS(status)) {
    status = on_deserialization_finished(cfg);
    if (!NT_SUCCESS(status)) LOG_FAILED("OnDeserializationFinished", status);
  }
  if (!NT_SUCCESS(status)) {
    Config_ReleaseCfgRef(cfg);
    return status;
  }

  AuthModCfgSetActive(cfg);
  LOG_INFO(
      "Loaded new configuration: AccessRules(%u); AuthRules(%u); ServerAuthPolicies(%u); CurrentServerPolicies(%u); "
      "ConfigInformationRecords(%u)",
      load.records[AUTHMODCFG_ACCESS_RULE], load.records[AUTHMODCFG_AUTH_RULE],
      load.records[AUTHMODCFG_SERVER_AUTH_POLICY], load.records[AUTHMODCFG_CURRENT_SERVER_POLICY],
      load.records[AUTHMODCFG_CONFIG_INFORMATION]);
  *loaded = cfg;  // with the refresh's own reference
  return STATUS_SUCCESS;
}

// A whole refresh once it is known to be due, under the subscriber lock. Every refresh reads the
// blob afresh (no previous name): a snapshot is rebuilt even from the same blob, since the bases
// it takes may have changed.
NTSTATUS refresh_locked() {
  PVOID blob = nullptr;
  ULONG64 blob_size = 0;
  NTSTATUS status = Config_ReadConfigValueFromRegistry(TRUE, kConfigPointerName, nullptr, &blob, &blob_size, nullptr);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("Config_ReadConfigValueFromRegistry", status);
    return status;
  }
  AuthModCfg* cfg = nullptr;
  status = load_and_activate(blob, blob_size, &cfg);
  if (NT_SUCCESS(status)) {
    Config_NotifySubscribers(cfg);
    Config_ReleaseCfgRef(cfg);
  }
  obj_release(blob);
  return status;
}

// The state of other modules that the store's start and stop look after.
VOID clean_up_parts() { gv_for_each_item(&CONFIG_PART_MARKER, clean_up_part, nullptr, FALSE); }

}  // namespace

extern "C" NTSTATUS Config_Refresh() {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) return STATUS_INVALID_LEVEL;
  if (*InitSafeBootMode != 0) {
    LOG_INFO("We are in safe mode => all rules are turned off");
    return STATUS_SUCCESS;
  }
  recursive_waitlock_acquire(&gConfigStore.subscriber_lock);
  NTSTATUS status = refresh_locked();
  recursive_waitlock_release(&gConfigStore.subscriber_lock);
  return status;
}

VOID LateCleanup_Config() {
  AuthModCfgSetActive(&gConfigStore.startup);
  AuthModCfg_Destruct(&gConfigStore.startup);
  clean_up_parts();
  Config_Association_Clear();
  ustr_free(&gConfigStore.parameters_path);
  Config_DropSubscribers();
}

NTSTATUS EarlyInitialize_Config(void* argument) {
  KeInitializeSpinLock(&gConfigStore.active_lock);
  gConfigStore.subscribers = nullptr;
  gConfigStore.subscriber_count = 0;
  gConfigStore.notifying = 0;
  gConfigStore.rebuild_pending = FALSE;
  gv_for_each_item(&CONFIG_PART_MARKER, early_initialize_part, nullptr, FALSE);
  recursive_waitlock_init(&gConfigStore.subscriber_lock);

  const auto* arguments = static_cast<const AutoInitArgs*>(argument);
  PCUNICODE_STRING registry_path = arguments != nullptr ? arguments->registry_path : nullptr;
  NTSTATUS status = registry_path != nullptr && registry_path->Length != 0
                        ? BuildParametersKeyPath(registry_path, &gConfigStore.parameters_path)
                        : STATUS_INVALID_PARAMETER;
  if (NT_SUCCESS(status)) status = AuthModCfg_Construct(&gConfigStore.startup);
  if (!NT_SUCCESS(status)) LateCleanup_Config();
  return status;
}

NTSTATUS Initialize_Config() {
  NTSTATUS status = Config_Refresh();
  if (!NT_SUCCESS(status)) LOG_FAILED("Config_Refresh", status);
  return STATUS_SUCCESS;
}

// The loaded snapshot goes now, while the modules its pieces refer to are still there; so do the
// security associations, whose lists are emptied later.
VOID Cleanup_Config() {
  recursive_waitlock_acquire(&gConfigStore.subscriber_lock);
  AuthModCfgSetActive(&gConfigStore.startup);
  recursive_waitlock_release(&gConfigStore.subscriber_lock);
  clean_up_parts();
  Config_Association_Clear();
}

GVI_MODULE("EarlyInitialize_Config", EarlyInitialize_Config, nullptr, "LateCleanup_Config", LateCleanup_Config);
GVI_MODULE("Initialize_Config", nullptr, Initialize_Config, "Cleanup_Config", Cleanup_Config);
