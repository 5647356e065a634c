// Access rules (module CfgAccessRules): the rule object built from a configuration record of type
// 2, its flags, and the per-service index of every snapshot, which the access checks walk.
//
// The configuration store hands each type-2 record to this module while it builds a snapshot; the
// module keeps, as its piece of the snapshot (Config_GetPart with kAccessRulesPart), the rules in
// evaluation order, every group of the index and the 40 index slots of service ids 1 to 10. A
// group is the rules of one (service, direction kind) in evaluation order, with a copy of each
// rule's most selective address condition for that direction beside it.
//
// Kernel mode. Loading at PASSIVE_LEVEL on a snapshot no other thread sees yet, so it takes no
// lock; once the snapshot is published, rules, groups and entry arrays are only read, and are
// freed with the snapshot (up to DISPATCH_LEVEL: everything here is non-paged).
#pragma once

#include "common/bytes.h"
#include "corbel/config.h"
#include "corbel/net_addr.h"
#include "corbel/service_ids.h"
#include "km/list.h"
#include "km/types.h"
#include "policy/config/config_store.h"
#include "sd87/record_layout.h"

struct LangExpressionTree;

// ---- The stored record (type 2), past the store's layout check

constexpr ULONG kAccessRuleLocalConditionOffset = 0;
constexpr ULONG kAccessRuleRemoteConditionOffset = 45;
constexpr ULONG kAccessRuleEtherTypeOffset = 90;          // u16
constexpr ULONG kAccessRuleServiceNameOffset = 92;        // 16 UTF-16 units
constexpr ULONG kAccessRuleServiceNameUnits = 16;         // the last is forced to 0
constexpr ULONG kAccessRuleClassOffset = 124;             // u32: 1 whatever the policy mode
constexpr ULONG kAccessRulePolicyModesOffset = 128;       // u32
constexpr ULONG kAccessRuleDirectionEnablesOffset = 132;  // 8 bytes, one per direction code
constexpr ULONG kAccessRuleSubjectConditionOffset = 140;  // u32: 1 names users
constexpr ULONG kAccessRuleObjectNamesRef = 144;          // BlobRef: UTF-16, "|" between alternatives
constexpr ULONG kAccessRuleUserNamesRef = 152;            // BlobRef: UTF-16, ";" between alternatives
constexpr ULONG kAccessRuleSubjectIdentifiersRef = 160;   // BlobRef: sorted 16-byte identifiers
constexpr ULONG kAccessRuleUserSidsRef = 168;             // BlobArrayRef of SID items
constexpr ULONG kAccessRuleProcessSidsRef = 180;          // BlobArrayRef of SID items
constexpr ULONG kAccessRuleLevelModeOffset = 192;         // u32
constexpr ULONG kAccessRuleLevelOffset = 196;             // u32
constexpr ULONG kAccessRuleScheduleRef = 200;             // BlobRef: 6-byte windows
constexpr ULONG kAccessRulePayloadPatternsRef = 208;      // BlobArrayRef of pattern items
constexpr ULONG kAccessRuleExpressionRef = 220;           // BlobRef: a stored filter expression
constexpr ULONG kAccessRuleConnectionModeOffset = 228;    // u32
constexpr ULONG kAccessRuleConnectionIncludeRef = 232;    // BlobRef: 16-byte identifiers
constexpr ULONG kAccessRuleConnectionExcludeRef = 240;    // BlobRef: 16-byte identifiers
constexpr ULONG kAccessRuleApplicationModeOffset = 248;   // u32
constexpr ULONG kAccessRuleApplicationIncludeRef = 252;   // BlobArrayRef of UTF-16 patterns
constexpr ULONG kAccessRuleApplicationExcludeRef = 264;   // BlobArrayRef of UTF-16 patterns
constexpr ULONG kAccessRuleActionOffset = 276;            // u32: 1 allow
constexpr ULONG kAccessRuleResultOffset = 280;            // u32, handed back unchanged
constexpr ULONG kAccessRuleGroupIdOffset = 300;           // u32
constexpr ULONG kAccessRuleVariableLengthOffset = 312;    // u32
constexpr ULONG kAccessRuleVariablePartOffset = 316;
constexpr ULONG kAccessRuleMinimumSize = 320;

constexpr ULONG kSubjectIdentifierSize = 16;
constexpr ULONG kScheduleWindowSize = 6;

// ---- The rule object

// AccessRule.flags, computed once at load. The object-name bits 0x4000 and 0x8000 are recorded for
// information; the checks do not read them.
enum AccessRuleFlags : ULONG {
  ACCESS_RULE_SCHEDULE = 0x1,                     // a schedule of at least one window
  ACCESS_RULE_APPLICATIONS = 0x2,                 // an application list, or an application mode other than 1
  ACCESS_RULE_CONNECTION_LISTS = 0x4,             // a connection list, or a connection-list mode other than 1
  ACCESS_RULE_EXPRESSION = 0x8,                   // a filter expression
  ACCESS_RULE_PAYLOAD_PATTERNS = 0x10,            // payload patterns
  ACCESS_RULE_SUBJECT = 0x20,                     // the subject condition is 1
  ACCESS_RULE_USER_NAMES = 0x40,                  // user-name patterns
  ACCESS_RULE_SUBJECT_IDENTIFIERS = 0x80,         // subject identifiers
  ACCESS_RULE_POLICY_MODES = 0x100,               // the subject condition is 1: the policy-mode test applies
  ACCESS_RULE_ETHER_TYPE = 0x200,                 // an EtherType condition
  ACCESS_RULE_OBJECT_NAME_ANY = 0x2000,           // an object-name alternative of "*" characters only
  ACCESS_RULE_OBJECT_NAME_ALTERNATIVES = 0x4000,  // the object-name patterns contain "|"
  ACCESS_RULE_OBJECT_NAME_WILDCARDS = 0x8000,     // the object-name patterns contain "*" or "?"
  ACCESS_RULE_OBJECT_NAME_EMPTY = 0x10000,        // no object-name patterns
  ACCESS_RULE_USER_SIDS = 0x20000,                // user SID items
  ACCESS_RULE_PROCESS_SIDS = 0x40000,             // process SID items
  ACCESS_RULE_LEVEL = 0x80000,                    // the level test is on
  // User-name patterns longer than a counted string can hold (65534 bytes): they never match, and
  // user_name_patterns is empty. ACCESS_RULE_USER_NAMES is set too, so the subject test runs.
  ACCESS_RULE_USER_NAMES_UNMATCHABLE = 0x100000,
};

// The group kinds: a direction code's low two bits. Odd kinds are inbound (their groups copy the
// local condition), even kinds outbound (the remote one).
constexpr ULONG kAccessRuleDirectionCodes = 8;
constexpr ULONG kAccessRuleGroupKinds = 4;
// Service ids 1 to 10 reach their groups through the index: slot (id - 1) x 4 + kind.
constexpr ULONG kAccessRuleIndexedServices = 10;
constexpr ULONG kAccessRuleIndexSlots = kAccessRuleIndexedServices * kAccessRuleGroupKinds;

// A reference-counted object: this run-time part, then the copy of the record (record_size bytes:
// the larger of the fixed and variable parts together and the minimum size).
struct AccessRule {
  LIST_ENTRY group_links[kAccessRuleGroupKinds];  // in use (not pointing to itself) while listed in that kind's group
  LIST_ENTRY snapshot_link;                       // AccessRulesPart.rules
  LangExpressionTree* expression;                 // referenced; null without an expression
  ULONG flags;                                    // AccessRuleFlags
  ServiceIdEntry* service;
  ULONG64 subject_identifier_count;
  const UCHAR* subject_identifiers;  // into the record copy; null when there are none
  // Into the record copy, without a trailing zero unit; empty when there are none. The text may
  // start at any byte of the variable part: read its units with read_le16.
  UNICODE_STRING user_name_patterns;
  ULONG record_size;
};
static_assert(sizeof(AccessRule) % 8 == 0, "the record copy follows the run-time part");

inline UCHAR* AccessRule_Record(AccessRule* rule) { return reinterpret_cast<UCHAR*>(rule + 1); }
inline const UCHAR* AccessRule_Record(const AccessRule* rule) { return reinterpret_cast<const UCHAR*>(rule + 1); }

// The u32 of the record copy at `offset`.
inline ULONG AccessRule_Field32(const AccessRule* rule, ULONG offset) {
  return read_le32(AccessRule_Record(rule) + offset);
}
// The count of the record copy's BlobArrayRef at `ref_offset`.
inline ULONG AccessRule_ArrayCount(const AccessRule* rule, ULONG ref_offset) {
  return ReadBlobArrayRef(AccessRule_Record(rule) + ref_offset).count;
}

// ---- The index

struct AccessRuleGroupEntry {
  NetAddrCondition condition;  // the rule's local condition for an odd kind, its remote one for an even kind
  AccessRule* rule;            // held by the group's list
};

// A reference-counted object; its destructor releases the rules it lists and frees its array.
struct AccessRuleGroup {
  LIST_ENTRY snapshot_link;  // AccessRulesPart.groups
  ULONG kind;
  ServiceIdEntry* service;
  LIST_ENTRY rules;               // AccessRule.group_links[kind], in evaluation order; each holds a reference
  AccessRuleGroupEntry* entries;  // null until the load is finished, and for a group without rules
  ULONG64 entry_count;
};

// The module's piece of a snapshot.
struct AccessRulesPart {
  LIST_ENTRY rules;   // AccessRule.snapshot_link, in evaluation order; each holds a reference
  LIST_ENTRY groups;  // AccessRuleGroup.snapshot_link, every group of the snapshot; each holds a reference
  AccessRuleGroup* index[kAccessRuleIndexSlots];  // the groups of service ids 1 to 10, also in `groups`
};

// The hooks that make the piece: record type 2, the load-finished step, the release.
extern const ConfigPartHooks kAccessRulesPart;

// The snapshot's piece, or null for a snapshot built without this module.
inline AccessRulesPart* AccessRules_Part(const AuthModCfg* cfg) {
  return static_cast<AccessRulesPart*>(Config_GetPart(cfg, &kAccessRulesPart));
}

// The group of (service, kind), or null: through the index for ids 1 to 10, else the first of the
// group list.
AccessRuleGroup* AccessRules_FindGroup(const AccessRulesPart* part, const ServiceIdEntry* service, ULONG kind);

// ---- Loading, PASSIVE_LEVEL

// Builds a rule from a type-2 record that passed the record layout: the copy, its service entry,
// its expression, its flags. Hands out one reference in *rule and ORs the snapshot flag bits the
// rule needs (AuthModCfg.flags) into *snapshot_bits. A service name that cannot be registered, a
// malformed expression or an allocation failure returns its status and hands out nothing.
NTSTATUS AccessRule_CreateFromRecord(const UCHAR* record, AccessRule** rule, ULONG* snapshot_bits);

// Makes sure the rule's groups exist and links the rule into the snapshot's rules, before `before`
// or at the end when it is null; ORs `snapshot_bits` into the snapshot's flags. Takes its own
// reference. STATUS_INVALID_PARAMETER for a snapshot without the piece or a null rule.
NTSTATUS AccessRule_Insert(AuthModCfg* cfg, ULONG snapshot_bits, AccessRule* rule, AccessRule* before);

// Builds and inserts `count` rules in order, in front of the rule whose record copy is `before`
// (so the batch keeps its order there), or at the end when it is null. STATUS_INVALID_PARAMETER
// when `before` is no rule's record; the first failure ends the batch, with the rules inserted
// until then left in the snapshot (which the caller then drops).
NTSTATUS Config_AccessRule_Load(AuthModCfg* cfg, ULONG64 count, const UCHAR* const* records, const UCHAR* before);

// Once every rule is in: lists each rule in its groups and gives every group its entry array.
NTSTATUS Config_AccessRule_LoadFinished(AuthModCfg* cfg);

// Calls `callback` with each rule's record copy in evaluation order; stops at the first failure
// status. The last status (STATUS_SUCCESS when there is no rule); STATUS_INVALID_PARAMETER for
// null arguments.
using AccessRuleRecordCallback = NTSTATUS (*)(const UCHAR* record, PVOID context);
NTSTATUS Config_AccessRule_ForEach(AuthModCfg* cfg, AccessRuleRecordCallback callback, PVOID context);
