// Translation rules (module CfgTranslationRules): the copies of the configuration records of type
// 5 that every snapshot keeps, in blob order, as its piece "TranslationRules"
// (Config_GetPart with kTranslationRulesPart), and the lookup over them (corbel/translation_rules.h).
//
// Kernel mode. Loading at PASSIVE_LEVEL on a snapshot private to the refreshing thread; once the
// snapshot is published the copies are only read, and they are freed with it (up to
// DISPATCH_LEVEL: everything here is non-paged).
#pragma once

#include "corbel/config.h"
#include "corbel/translation_rules.h"
#include "km/list.h"
#include "km/types.h"
#include "policy/config/config_store.h"
#include "sd87/record_layout.h"

// ---- The record (type 5)

constexpr ULONG kTranslationRuleConditionOffset = 0;  // NetAddrCondition, matched against the packet's address
constexpr ULONG kTranslationRuleEndpointAOffset = 45;
constexpr ULONG kTranslationRuleEndpointBOffset = 72;
constexpr ULONG kTranslationRuleEnablesOffset = 124;  // one byte per direction code 0 and 1
constexpr ULONG kTranslationRuleVariableLengthOffset = 180;
constexpr ULONG kTranslationRuleMinimumSize = 188;

static_assert(kLayoutTranslationRule.minimum_size == kTranslationRuleMinimumSize &&
              kLayoutTranslationRule.var_length_offset == kTranslationRuleVariableLengthOffset);

// One loaded rule: its link in the piece's list, then the record as received (record_size bytes).
struct TranslationRule {
  LIST_ENTRY link;
  ULONG64 record_size;
};
static_assert(sizeof(TranslationRule) % 8 == 0, "the record copy follows the header");

inline const UCHAR* TranslationRule_Record(const TranslationRule* rule) {
  return reinterpret_cast<const UCHAR*>(rule + 1);
}

// The module's piece of a snapshot.
struct TranslationRulesPart {
  LIST_ENTRY rules;  // TranslationRule.link, in blob order
};

// The hooks that make the piece and read record type 5.
extern const ConfigPartHooks kTranslationRulesPart;

inline TranslationRulesPart* TranslationRules_Part(const AuthModCfg* cfg) {
  return static_cast<TranslationRulesPart*>(Config_GetPart(cfg, &kTranslationRulesPart));
}

// Checks a type-5 record and its RuleActions block against their layouts, appends a copy to the
// snapshot's rules and sets AUTHMODCFG_FLAG_TRANSLATION_RULES. STATUS_INVALID_PARAMETER for a null
// record, a snapshot without the piece, or a record or block that fails its layout; the
// allocation's status when the copy cannot be had (nothing is then added). PASSIVE_LEVEL.
NTSTATUS TranslationRule_Load(AuthModCfg* cfg, const UCHAR* record, ULONG64 size);
