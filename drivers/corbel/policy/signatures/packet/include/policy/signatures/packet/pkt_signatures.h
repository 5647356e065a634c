// The packet-signature base (module PktSignatures): the access-rule records that the outside
// service compiles from packet signatures, kept in their SD87 blob ("USN-PKTSIG"), and the step
// of every configuration load that turns them into access rules of the new snapshot.
//
// Kernel mode. Reloads at PASSIVE_LEVEL, one at a time; the current base is read and replaced
// under the module's spin lock, so a reference to it may be taken at up to DISPATCH_LEVEL. A base
// is immutable once current except for the action fields that the configuration load writes into
// its records, which only the (serialised) load reads.
#pragma once

#include "corbel/access_checks.h"
#include "km/types.h"
#include "policy/config/config_store.h"
#include "policy/config/content_base.h"

// A loaded base: a reference-counted object of the fixed-size class "tpsb".
struct PktSignatures {
  ULONG64 signature_total;  // the sum over the summary records
  ULONG64 rule_count;
  ULONG64 rule_capacity;
  UCHAR** rules;        // "tbap", paged: the access-rule records, inside the blob, in blob order
  PVOID blob;           // referenced; null for a base loaded while disabled
  UNICODE_STRING name;  // the registry value read; empty for a base loaded while disabled
};

// Loading a record sets this bit of its RuleActions flag byte.
constexpr UCHAR kRuleActionsFlagPktSignature = 0x10;

// The RuleActions block of an access-rule record that passed the AccessRule layout (*length 0
// when it has none), looked up within the record's fixed and variable parts. False when the
// reference does not fit them.
BOOLEAN PktSignatures_RuleActions(const UCHAR* record, UCHAR** actions, ULONG* length);

// Reloads the base. Enabled: reads the blob the pointer value "USN-PKTSIG" names, unless it still
// names the current base's value; a blob that is refused leaves the current base in place and
// gives STATUS_UNSUCCESSFUL. Disabled: replaces the current base with an empty one unless it is
// empty already. STATUS_INVALID_LEVEL above PASSIVE_LEVEL; STATUS_SUCCESS with nothing done in
// safe mode; a registry or allocation status otherwise.
NTSTATUS PktSignatures_Reload(BOOLEAN enabled);

// The current base with a new reference (obj_release it), or null when there is none.
PktSignatures* PktSignatures_GetCurrent();

// The load-finished step of every configuration snapshot, listed before "AccessRules": reloads the
// base as the snapshot's IDSConfig enables it and, when enabled, inserts its rules in front of the
// snapshot's first rule of class 0.
extern const ConfigPartHooks kPktSignaturesPart;

// The base's descriptor: its module steps, reload and load-finished step are the content-base
// module's.
extern const ContentBaseDescriptor kPktSignaturesBase;

// The descriptor's snapshot routines (pkt_signature_rules.cpp): whether the snapshot's IDSConfig
// enables the base, and, when it does, the hand-over of the current base's rules to the snapshot.
VOID PktSignatures_SnapshotEnables(const AuthModCfg* cfg, BOOLEAN* enabled);
NTSTATUS PktSignatures_HandOver(AuthModCfg* cfg, PVOID base);
