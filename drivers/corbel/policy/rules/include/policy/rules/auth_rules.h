// Authentication rules and server authentication policies (module CfgAuthRules): the copies of the
// configuration records of types 3 and 4 that every snapshot keeps, in blob order, and the current
// policy among them.
//
// The configuration store hands each record of the two types to this module while it builds a
// snapshot (its piece: Config_GetPart with kAuthRulesPart). The copies go with the snapshot.
//
// Kernel mode. Loading at PASSIVE_LEVEL on a snapshot no other thread sees yet; once published the
// lists are only read, up to DISPATCH_LEVEL, and freed with the snapshot.
#pragma once

#include "common/memory.h"
#include "corbel/auth_rules.h"
#include "corbel/config.h"
#include "km/list.h"
#include "km/types.h"
#include "policy/config/config_store.h"

// ---- The stored authentication rule (type 3), past the store's layout check

constexpr ULONG kAuthRuleServiceOffset = 0;  // 16 UTF-16 units, the last forced to 0
constexpr ULONG kAuthRuleServiceBytes = 32;
constexpr ULONG kAuthRuleServiceUnits = 15;
constexpr ULONG kAuthRuleObjectNamesRef = 32;  // BlobRef: UTF-16, "|" between alternatives
constexpr ULONG kAuthRuleFirstConditionOffset = 40;
constexpr ULONG kAuthRuleSecondConditionOffset = 85;
constexpr ULONG kAuthRuleRequiredOffset = 130;            // u8
constexpr ULONG kAuthRuleSecondBlockPresentOffset = 131;  // u8
constexpr ULONG kAuthRuleSecondBlockOffset = 132;
constexpr ULONG kAuthRuleFirstBlockPresentOffset = 150;  // u8
constexpr ULONG kAuthRuleFirstBlockOffset = 151;
constexpr ULONG kAuthRuleFlagsOffset = 172;  // u32, AuthRuleFlags
constexpr ULONG kAuthRuleGroupIdOffset = 196;  // u32: not read by the checks; the state record counts by it
constexpr ULONG kAuthRuleVariableLengthOffset = 200;
constexpr ULONG kAuthRuleVariablePartOffset = 204;
constexpr ULONG kAuthRuleMinimumSize = 208;

// One block per rule: the link, then the record copy (record_size bytes: the larger of the fixed
// and variable parts together and the minimum size).
struct AuthRuleEntry {
  LIST_ENTRY link;
  ULONG64 record_size;
};
static_assert(sizeof(AuthRuleEntry) % 8 == 0, "the record copy follows the entry");

// One block per policy: the link, the record copy (record_size bytes, sized as for rules), and 4
// spare bytes after it.
struct ServerAuthPolicyEntry {
  LIST_ENTRY link;
  ULONG64 record_size;
};
static_assert(sizeof(ServerAuthPolicyEntry) % 8 == 0, "the record copy follows the entry");
constexpr ULONG kServerAuthPolicySpareBytes = 4;

inline const UCHAR* AuthRule_Record(const AuthRuleEntry* rule) { return reinterpret_cast<const UCHAR*>(rule + 1); }
inline const UCHAR* ServerAuthPolicy_Record(const ServerAuthPolicyEntry* policy) {
  return reinterpret_cast<const UCHAR*>(policy + 1);
}

// Where the copies come from: the snapshot's lists and the policy copies handed out, straight from
// non-paged pool under their own tag (they may be freed at DISPATCH_LEVEL, and the tag shows what
// they cost).
extern const VarAlloc gAuthRulesAlloc;

// The module's piece of a snapshot.
struct AuthRulesPart {
  LIST_ENTRY rules;                       // AuthRuleEntry.link, in blob order
  LIST_ENTRY server_policies;             // ServerAuthPolicyEntry.link, in blob order
  ServerAuthPolicyEntry* current_policy;  // the last loaded policy marked current, or null
};

// The hooks that make the piece: record types 3 and 4, the release.
extern const ConfigPartHooks kAuthRulesPart;

// The snapshot's piece, or null for a snapshot built without this module.
inline AuthRulesPart* AuthRules_Part(const AuthModCfg* cfg) {
  return static_cast<AuthRulesPart*>(Config_GetPart(cfg, &kAuthRulesPart));
}

// ---- Loading, PASSIVE_LEVEL, records that passed their layouts

// Appends a copy of the rule (its service name's last unit forced to 0) and sets the snapshot's
// flag bits 0x1, 0x2 and 0x4 as the rule calls for. The allocation status on failure.
NTSTATUS AuthRule_Load(AuthModCfg* cfg, const UCHAR* record);
// Appends a copy of the policy; a policy marked current becomes the snapshot's current one. The
// allocation status on failure.
NTSTATUS ServerAuthPolicy_Load(AuthModCfg* cfg, const UCHAR* record);
