// The configuration store's own state and the routines its files share. Not for other modules:
// they use corbel/config.h and policy/config/config_store.h.
//
// Kernel mode; each routine says its IRQL.
#pragma once

#include "common/memory.h"
#include "common/recursive_locks.h"
#include "corbel/config.h"
#include "km/registry.h"
#include "km/spinlock.h"
#include "km/types.h"
#include "policy/config/config_store.h"
#include "sd87/record_layout.h"
#include "sd87/server_policy_defaults.h"

struct ConfigStore {
  // The active snapshot, read and written only under active_lock; statically the start-up one.
  KSPIN_LOCK active_lock;
  AuthModCfg* active;
  // Built in place at early init and never released: what is active before the first load, in
  // safe mode, after a stop, and whenever no load has succeeded.
  AuthModCfg startup;
  // Corbel's registry path + "\Parameters".
  UNICODE_STRING parameters_path;
  // Guards the subscriber array and serializes refreshes, so that the last blob read is the one
  // left active and subscribers see the snapshots in the order they became active. Re-entrant: a
  // subscriber may subscribe, unsubscribe or refresh from its callback.
  RecursiveWaitLock subscriber_lock;
  ConfigUpdatedCallback* subscribers;  // "tban"; a removed entry is null until the array is rebuilt
  ULONG subscriber_count;              // entries in the array, null ones included
  // Notifications in progress on the lock's owner. While one runs the array keeps its entries in
  // place (a removal only clears its entry), so the round neither skips nor repeats a subscriber.
  ULONG notifying;
  BOOLEAN rebuild_pending;  // a removal during a notification left a null entry behind
  ULONG64 notify_rounds;    // rounds of calls begun: a round that finds it moved on is stale
};

extern ConfigStore gConfigStore;

// ---- The module steps (config_store.cpp), PASSIVE_LEVEL

NTSTATUS EarlyInitialize_Config(void* argument);  // the module table's AutoInitArgs
VOID LateCleanup_Config();
NTSTATUS Initialize_Config();
VOID Cleanup_Config();

// ---- The snapshot (config_snapshot.cpp); up to DISPATCH_LEVEL unless said

// Builds a snapshot in place: defaults, no records, and the parts of the registered modules
// (PASSIVE_LEVEL). On failure everything built is undone and the status returned.
NTSTATUS AuthModCfg_Construct(AuthModCfg* cfg);
// Frees everything the snapshot holds and leaves it zeroed.
VOID AuthModCfg_Destruct(AuthModCfg* cfg);
// A new snapshot object with one reference.
NTSTATUS AuthModCfg_Create(AuthModCfg** cfg);
BOOLEAN AuthModCfg_IsStartup(const AuthModCfg* cfg);

// The allocator of the snapshot's record copies (ConfigInformation, server policy, IDSConfig):
// non-paged, since the last release of a snapshot may come at DISPATCH_LEVEL.
extern const VarAlloc gConfigCopyAlloc;

// ---- The records (config_records.cpp), PASSIVE_LEVEL

// What one load has read, per record type.
struct ConfigLoad {
  AuthModCfg* cfg;
  ULONG records[AUTHMODCFG_STREAM_FILTRATION_RULE + 1];
};

// The record handler of the configuration container; `context` is a ConfigLoad.
BOOLEAN Config_ReadRecord(UCHAR type, const UCHAR* payload, ULONG64 size, PVOID context);

// ---- The subscribers (config_subscribers.cpp), PASSIVE_LEVEL

// Calls every subscriber with the new snapshot. The caller holds the subscriber lock.
VOID Config_NotifySubscribers(AuthModCfg* cfg);
// The stop's check: logs a subscriber left behind and frees the array.
VOID Config_DropSubscribers();
// Makes a subscription beyond `limit` subscribers fail as one beyond kConfigMaxSubscribers does,
// and returns the limit it replaced: a test reaches the limit in a few hundred subscriptions. Only
// while no subscription is in progress.
ULONG Config_SetSubscriberLimitForTesting(ULONG limit);

// ---- The registry (pointer_value_reader.cpp)

// The value query every read goes through; tests replace it to change the registry between two
// queries of one read, as a writer may.
using ConfigQueryValueRoutine = NTSTATUS (*)(HANDLE key, PUNICODE_STRING name, KEY_VALUE_INFORMATION_CLASS info_class,
                                             PVOID info, ULONG length, PULONG result_length);
extern ConfigQueryValueRoutine gConfigQueryValue;
