// What Corbel's own modules use of the configuration store beyond its exports: the active
// snapshot without the export wrappers, the pointer-value reader that every content base shares
// (through policy/config/content_base.h), and the hooks through which a module keeps a piece of
// every snapshot.
//
// Kernel mode. The reader at PASSIVE_LEVEL only; the snapshot routines up to DISPATCH_LEVEL; the
// hooks at the IRQL each one names.
#pragma once

#include "common/auto_init.h"
#include "common/current_obj.h"
#include "common/memory.h"
#include "common/recursive_locks.h"
#include "corbel/config.h"
#include "km/status.h"
#include "km/types.h"

// ---- The active snapshot

// The work of Config_Get_Active_Cfg: the active snapshot, with a new reference unless it is the
// start-up snapshot. STATUS_INVALID_PARAMETER for a null out pointer.
NTSTATUS AuthModCfgGetActive(AuthModCfg** cfg);
// Makes `cfg` active (taking a reference unless it is the start-up snapshot) and releases the one
// it replaces. STATUS_INVALID_PARAMETER for null.
NTSTATUS AuthModCfgSetActive(AuthModCfg* cfg);
// Releases a snapshot unless it is null or the start-up snapshot; the routine of every release
// closure that hands out pointers into a snapshot.
VOID Config_ReleaseCfgRef(AuthModCfg* cfg);
// The same as a release closure's routine, the snapshot its argument.
inline VOID Config_ReleaseCfgRoutine(PVOID cfg) { Config_ReleaseCfgRef(static_cast<AuthModCfg*>(cfg)); }

// ---- The pointer-value reader

// Reads the blob that the REG_SZ value `pointer_name` of Corbel's Parameters key names. The blob
// comes back as a referenced object (pool tag "tArc" with `non_paged`, else "tArp") whose body
// starts with the value's data, `*blob_size` bytes; the caller releases it with obj_release.
// With `value_name`, also the name of the value read, a new string the caller frees (ustr_free).
// STATUS_OBJECT_NAME_EXISTS, handing out nothing, when `previous_name` is given and the pointer
// still names it; STATUS_OBJECT_NAME_NOT_FOUND when the named value vanished and the pointer was
// not moved; STATUS_INVALID_PARAMETER for null out pointers or a malformed pointer value; a
// registry or allocation status otherwise.
NTSTATUS Config_ReadConfigValueFromRegistry(BOOLEAN non_paged, PCWSTR pointer_name, PCUNICODE_STRING previous_name,
                                            PVOID* blob, ULONG64* blob_size, PUNICODE_STRING value_name);

// What Config_ReadConfigValueFromRegistry returns when the pointer still names the previous value.
constexpr NTSTATUS kConfigValueUnchanged = STATUS_OBJECT_NAME_EXISTS;

// ---- Parts of a snapshot owned by other modules

// A snapshot's IDSConfig byte at `offset`, 0 past its copy.
UCHAR Config_IDSConfigByte(const AuthModCfg* cfg, ULONG offset);

// A module that keeps something in every snapshot (its rule list, its index, a reference to its
// base), reads configuration records of its own types, or completes a snapshot once all records
// are in, registers one static record of hooks:
//
//   GVI_CONFIG_PART("AccessRules", kAccessRulesPart);
//
// and lists that name among the items of "gvConfigParts" in Corbel's order list
// (framework/driver_order.cpp). The store walks the records in that order: it builds the parts of
// every new snapshot in it, runs the load-finished steps in it, and destroys the parts in it. The
// store itself reads record types 0 and 1; a type no registered record claims refuses the blob.
// Every hook may be null.
struct ConfigPartHooks {
  // Bit n set: this module reads the configuration records of type n.
  ULONG record_types;
  // Builds the module's piece of a new snapshot (*part may stay null). A failure fails the
  // snapshot's construction with that status. PASSIVE_LEVEL.
  NTSTATUS (*create_part)(AuthModCfg* cfg, PVOID* part);
  // Undoes create_part and everything the records and the load added; runs when the snapshot's
  // last reference goes, at up to DISPATCH_LEVEL.
  VOID (*destroy_part)(AuthModCfg* cfg, PVOID part);
  // One record of a claimed type, in blob order, already checked against its type's layout (its
  // nested records are the module's to check). False refuses the whole blob. PASSIVE_LEVEL.
  BOOLEAN (*read_record)(AuthModCfg* cfg, PVOID part, UCHAR type, const UCHAR* payload, ULONG64 size);
  // Once every record is in, in list order; a failure (logged by the step in its own words) fails
  // the refresh with that status. PASSIVE_LEVEL.
  NTSTATUS (*load_finished)(AuthModCfg* cfg, PVOID part);
  // State of the module that the store's own start and stop look after (EarlyInitialize_Config;
  // Cleanup_Config and LateCleanup_Config). PASSIVE_LEVEL.
  VOID (*early_initialize)();
  VOID (*cleanup)();
};

// The marker of the items of "gvConfigParts".
extern const UCHAR CONFIG_PART_MARKER;

#define GVI_CONFIG_PART(name, hooks) GVI_ITEM((name), &CONFIG_PART_MARKER, const_cast<ConfigPartHooks*>(&(hooks)))

// The piece that `hooks` built in `cfg`, or null.
PVOID Config_GetPart(const AuthModCfg* cfg, const ConfigPartHooks* hooks);
