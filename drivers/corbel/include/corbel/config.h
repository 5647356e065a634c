// The configuration store's exports: the active configuration snapshot (`AuthModCfg`) with its
// references, its reload (`Config_Refresh`), the configuration-updated subscribers and the small
// accessors of the current server policy, its `IDSConfig` and the active features word.
//
// A snapshot is immutable once active and lives while anyone holds a reference: the active pointer
// holds one, every reader that took it holds one. Pointers into a snapshot (the server policy and
// `IDSConfig` copies, rule records) stay valid while the caller holds the snapshot.
//
// Kernel mode. Config_Refresh and the subscription routines at PASSIVE_LEVEL only; the snapshot's
// getters, its release and the accessors up to DISPATCH_LEVEL.
#pragma once

#include "common/export.h"
#include "km/types.h"

// ---- The serialized records the snapshot keeps copies of

// The fixed parts of the two records this store reads, with the u32 variable-part length at their
// ends. A record's copy is its fixed part plus its variable part, so it is at least one byte longer
// than the offset of its variable part: 205 and 225, as the layouts require.
constexpr ULONG kConfigInformationMinSize = 48;
constexpr ULONG kServerPolicyFixedSize = 205;
constexpr ULONG kServerPolicyVarLengthOffset = 200;
constexpr ULONG kIDSConfigFixedSize = 225;
constexpr ULONG kIDSConfigVarLengthOffset = 220;

// CurrentServerPolicy: the two u32 fields the policy mode is made of.
constexpr ULONG kServerPolicyModeOffset = 82;
constexpr ULONG kServerPolicyModeBaseOffset = 86;

// ConfigInformation: the active features word.
constexpr ULONG kConfigInformationFeaturesOffset = 24;

// IDSConfig bytes whose bit 0 switches an inspection on: signature intrusion prevention, HTTP
// inspection and the raw-stream signatures.
constexpr ULONG kIDSConfigSignatureDetectionOffset = 0x81;
constexpr ULONG kIDSConfigHttpInspectionOffset = 0xB0;
constexpr ULONG kIDSConfigRawStreamSignaturesOffset = 0xC9;

// The other IDSConfig fields the stream handlers read, little-endian (common/bytes.h):
//   0x86 u8   IP-list byte of the stream handlers (bit 0 on, bits 1 and 2 the lists)
//   0x87 u8   IP black-list action of the stream handler
//   0x9B u8   URL-list byte (bit 0 on, bit 1 white lists, bit 2 black lists)
//   0x9C u8   URL black-list action
//   0xB1 u64  inspection limit of an HTTP response, in bytes
//   0xB9 u64  inspection limit of an HTTP request, in bytes
//   0xC1      the HTTP port-range list: a BlobRef {u32 byte length, u32 offset from 0xE0} of
//             {u16 first port, u16 last port} entries, both inclusive; an empty list matches no port
//   0xCF u8   telemetry check bits (bit 0 the bases, bit 1 addresses, bit 2 DNS names)
constexpr ULONG kIDSConfigStreamIPListOffset = 0x86;
constexpr ULONG kIDSConfigStreamIPListActionOffset = 0x87;
constexpr ULONG kIDSConfigURLListOffset = 0x9B;
constexpr ULONG kIDSConfigURLListActionOffset = 0x9C;
constexpr ULONG kIDSConfigHttpResponseLimitOffset = 0xB1;
constexpr ULONG kIDSConfigHttpRequestLimitOffset = 0xB9;
constexpr ULONG kIDSConfigHttpPortRangesRef = 0xC1;
constexpr ULONG kIDSConfigHttpPortRangeSize = 4;
constexpr ULONG kIDSConfigTelemetryFlagsOffset = 0xCF;

// The IDS exclusion entries of an IDSConfig, reached through its reference at 109.
constexpr ULONG kIDSConfigExclusionEntriesRef = 109;
constexpr ULONG kIDSExclusionEntrySize = 15;

// ---- The snapshot

// AuthModCfg.flags: summary bits that readers test instead of walking the snapshot. Every loader
// sets its own; the filter driver tests 0x38 and 0x4.
//   0x1, 0x2, 0x4  auth rules, and auth rules of the two special kinds    (authentication rules)
//   0x8            access rules                                           (access rules)
//   0x10           translation rules                                      (translation rules)
//   0x20, 0x40, 0x80                                                      (this store; access rules)
//   0x100          stream-filtration rules                                (stream filtration)
// Access rules are present.
constexpr ULONG AUTHMODCFG_FLAG_ACCESS_RULES = 0x8;
// Translation rules are present.
constexpr ULONG AUTHMODCFG_FLAG_TRANSLATION_RULES = 0x10;
// 0x20: 0x40 or 0x80 is set (the filter driver then fetches the adapter connection identifiers).
constexpr ULONG AUTHMODCFG_FLAG_CONNECTION_IDS = 0x20;
// Intrusion detection is on.
constexpr ULONG AUTHMODCFG_FLAG_INTRUSION_DETECTION = 0x40;
// Signature intrusion detection is on.
constexpr ULONG AUTHMODCFG_FLAG_SIGNATURE_DETECTION = 0x80;

// A piece of a snapshot that another module owns (rule lists and their index, the bases' objects):
// built, filled and destroyed through that module's hooks (policy/config/config_store.h).
struct ConfigPartHooks;
struct AuthModCfgPart {
  const ConfigPartHooks* hooks;
  PVOID part;  // what the hooks built; may be null
};

// Enough for every module that keeps something in a snapshot, with room to spare.
constexpr ULONG kAuthModCfgMaxParts = 24;

// One configuration: an object of the class "tAcf", or the start-up snapshot, which is static and
// carries no reference count.
struct AuthModCfg {
  // Copy of the last ConfigInformation record (config_information_size bytes, at least 48), or a
  // zeroed 48-byte block until one is loaded.
  UCHAR* config_information;
  ULONG64 config_information_size;
  // The first 205 bytes of the CurrentServerPolicy, with its variable-part length set to 0.
  UCHAR server_policy_fixed[kServerPolicyFixedSize];
  ULONG flags;
  // Private copy of the IDSConfig: its fixed part and its variable part (ids_config_size bytes).
  UCHAR* ids_config;
  ULONG64 ids_config_size;
  // The 15-byte IDS exclusion entries inside the IDSConfig copy; null and 0 when there are none.
  const UCHAR* ids_exclusion_entries;
  ULONG64 ids_exclusion_count;
  // Private copy of the whole CurrentServerPolicy record, variable part included.
  UCHAR* server_policy;
  ULONG64 server_policy_size;
  // Set by the load step that takes rules from the packet-signature base: how many rules it took
  // and the first word of the base that was used (0 and 0 when none).
  ULONG pkt_signature_rule_count;
  ULONG pkt_signature_base_word;
  // The other modules' pieces, in the order their hooks are listed.
  ULONG part_count;
  AuthModCfgPart parts[kAuthModCfgMaxParts];
};

// Runs at PASSIVE_LEVEL after every successful refresh with the new snapshot (the callee takes its
// own reference if it keeps it).
using ConfigUpdatedCallback = VOID (*)(AuthModCfg* cfg);

// At most this many subscribers.
constexpr ULONG kConfigMaxSubscribers = 10000;

extern "C" {

// Reloads the configuration from the registry: a new snapshot from the blob that "USN" names,
// made active, then every subscriber called. STATUS_INVALID_LEVEL above PASSIVE_LEVEL; 0 with
// nothing changed in safe mode; the failing step's status otherwise, the previous snapshot staying
// active.
DRIVER_EXPORT NTSTATUS Config_Refresh();

// The active snapshot with a new reference (the start-up snapshot without one);
// STATUS_INVALID_PARAMETER for a null out pointer.
DRIVER_EXPORT NTSTATUS Config_Get_Active_Cfg(AuthModCfg** cfg);
// Drops the reference held in *cfg (none for null or the start-up snapshot) and clears *cfg.
DRIVER_EXPORT VOID Config_Release_Cfg(AuthModCfg** cfg);

// The snapshot's whole-record CurrentServerPolicy copy and its IDSConfig copy.
// STATUS_INVALID_PARAMETER when either argument is null; STATUS_UNSUCCESSFUL for a snapshot that
// has no copy (the start-up snapshot before the store started or after it stopped).
DRIVER_EXPORT NTSTATUS Config_Get_Current_Server_Policy(AuthModCfg* cfg, const UCHAR** server_policy);
DRIVER_EXPORT NTSTATUS Config_Get_Current_Server_Policy_IDSConfig(AuthModCfg* cfg, const UCHAR** ids_config);

// The features word of the snapshot's ConfigInformation (0 when it has none); with null, that of
// the active snapshot.
DRIVER_EXPORT ULONG Config_Get_Active_Features(AuthModCfg* cfg);

// Adds a callback, called after every later successful refresh and, with `call_now` set, once at
// once with the active snapshot. STATUS_INVALID_LEVEL above PASSIVE_LEVEL, STATUS_INVALID_PARAMETER
// for null, STATUS_UNSUCCESSFUL when it is subscribed already, STATUS_IMPLEMENTATION_LIMIT with
// 10000 subscribers.
DRIVER_EXPORT NTSTATUS Config_Subscribe_Cfg_Updated(ConfigUpdatedCallback callback, ULONG call_now);
// Removes it; STATUS_UNSUCCESSFUL when it is not subscribed. A callback may unsubscribe itself or
// another one while it runs: the others due in that round are still called.
DRIVER_EXPORT NTSTATUS Config_Unsubscribe_Cfg_Updated(ConfigUpdatedCallback callback);

}  // extern "C"
