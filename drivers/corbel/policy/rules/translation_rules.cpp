// CfgTranslationRules: the copies of type-5 records each snapshot keeps, and their lookup.
//
// Kernel mode. Loading at PASSIVE_LEVEL on a snapshot private to the refreshing thread; the lookup
// up to DISPATCH_LEVEL over a published snapshot, which it only reads.

#include "policy/rules/translation_rules.h"

#include <cstddef>

#include "common/bytes.h"
#include "common/memory.h"
#include "km/rtl.h"
#include "km/status.h"

namespace {

// Copies and the piece come straight from non-paged pool under their own tag: they are freed with
// the snapshot, possibly at DISPATCH_LEVEL, and the tag shows what the rules of a configuration cost.
const VarAlloc translation_rule_alloc = {kVarAllocDefaultNonPaged, km::pool_tag("tAtr"), NormalPoolPriority, 0};

constexpr ULONG kNetAddrPortOffset = offsetof(NetAddr, port);

TranslationRule* rule_from_link(PLIST_ENTRY link) { return CONTAINING_RECORD(link, TranslationRule, link); }

const UCHAR* endpoint_a(const UCHAR* record) { return record + kTranslationRuleEndpointAOffset; }
const UCHAR* endpoint_b(const UCHAR* record) { return record + kTranslationRuleEndpointBOffset; }

// Whether the network address of a packet endpoint is the rule endpoint's; a rule endpoint of port
// 0 stands for every port. The hardware addresses are not compared.
bool same_address(const NetAddr* given, const UCHAR* expected) {
  NetAddr compared = *given;
  if (read_le16(expected + kNetAddrPortOffset) == 0) compared.port = 0;
  return RtlEqualMemory(&compared, expected, sizeof(NetAddr)) != FALSE;
}

// The first rule that translates the packet, or null. Code 1 expects endpoint A; every other code
// expects B and reads the enable byte of (code AND 1).
const TranslationRule* first_match(const TranslationRulesPart* part, const NetAddr* address, const NetAddr* endpoint,
                                   ULONG direction) {
  for (PLIST_ENTRY link = part->rules.Flink; link != &part->rules; link = link->Flink) {
    const TranslationRule* rule = rule_from_link(link);
    const UCHAR* record = TranslationRule_Record(rule);
    NetAddrCondition condition;
    RtlCopyMemory(&condition, record + kTranslationRuleConditionOffset, sizeof condition);
    if (Matching_MatchNetAddr(&condition, address) == 0) continue;
    if (record[kTranslationRuleEnablesOffset + (direction & 1)] == 0) continue;
    const UCHAR* expected = direction == 1 ? endpoint_a(record) : endpoint_b(record);
    if (same_address(endpoint, expected)) return rule;
  }
  return nullptr;
}

// The rule's RuleActions block, or null when its reference is empty.
const UCHAR* actions_of(const TranslationRule* rule) {
  const UCHAR* block = nullptr;
  ULONG length = 0;
  if (!RecordLayout_GetBlob(TranslationRule_Record(rule), rule->record_size, &kLayoutTranslationRule,
                            TRANSLATION_RULE_RULE_ACTIONS_REF, &block, &length) ||
      length == 0) {
    return nullptr;
  }
  return block;
}

// ---- The snapshot's piece

NTSTATUS create_translation_rules_part(AuthModCfg*, PVOID* piece) {
  PVOID block = nullptr;
  NTSTATUS status = mem_alloc_n(&translation_rule_alloc, sizeof(TranslationRulesPart), &block);
  if (!NT_SUCCESS(status)) return status;
  auto* part = static_cast<TranslationRulesPart*>(block);
  InitializeListHead(&part->rules);
  *piece = part;
  return STATUS_SUCCESS;
}

VOID destroy_translation_rules_part(AuthModCfg* cfg, PVOID piece) {
  auto* part = static_cast<TranslationRulesPart*>(piece);
  while (!IsListEmpty(&part->rules)) mem_free_n(&translation_rule_alloc, rule_from_link(RemoveHeadList(&part->rules)));
  mem_free_n(&translation_rule_alloc, part);
  cfg->flags &= ~AUTHMODCFG_FLAG_TRANSLATION_RULES;
}

BOOLEAN read_translation_rule_record(AuthModCfg* cfg, PVOID, UCHAR, const UCHAR* payload, ULONG64 size) {
  return NT_SUCCESS(TranslationRule_Load(cfg, payload, size));
}

}  // namespace

const ConfigPartHooks kTranslationRulesPart = {1u << AUTHMODCFG_TRANSLATION_RULE,
                                               create_translation_rules_part,
                                               destroy_translation_rules_part,
                                               read_translation_rule_record,
                                               nullptr,
                                               nullptr,
                                               nullptr};

GVI_CONFIG_PART("TranslationRules", kTranslationRulesPart);

NTSTATUS TranslationRule_Load(AuthModCfg* cfg, const UCHAR* record, ULONG64 size) {
  TranslationRulesPart* part = TranslationRules_Part(cfg);
  if (part == nullptr || !RecordLayout_Validate(record, size, &kLayoutTranslationRule)) {
    return STATUS_INVALID_PARAMETER;
  }
  const UCHAR* actions = nullptr;
  ULONG actions_length = 0;
  if (!RecordLayout_GetBlob(record, size, &kLayoutTranslationRule, TRANSLATION_RULE_RULE_ACTIONS_REF, &actions,
                            &actions_length) ||
      (actions_length != 0 && !RecordLayout_Validate(actions, actions_length, &kLayoutRuleActions))) {
    return STATUS_INVALID_PARAMETER;
  }

  PVOID block = nullptr;
  NTSTATUS status = mem_alloc_n(&translation_rule_alloc, sizeof(TranslationRule) + size, &block);
  if (!NT_SUCCESS(status)) return status;
  auto* rule = static_cast<TranslationRule*>(block);
  rule->record_size = size;
  RtlCopyMemory(rule + 1, record, size);
  InsertTailList(&part->rules, &rule->link);
  cfg->flags |= AUTHMODCFG_FLAG_TRANSLATION_RULES;
  return STATUS_SUCCESS;
}

extern "C" {

NTSTATUS Config_TranslationRule_Lookup(const NetAddr* address, const TranslationEndpoint* endpoint, ULONG direction,
                                       TranslationEndpoint* translated, const UCHAR** actions,
                                       CfgReleaseClosure* closure) {
  if (actions != nullptr) *actions = nullptr;
  if (closure != nullptr) *closure = CfgReleaseClosure{};
  if (address == nullptr || endpoint == nullptr || translated == nullptr || actions == nullptr || closure == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  AuthModCfg* cfg = nullptr;
  if (!NT_SUCCESS(AuthModCfgGetActive(&cfg)) || cfg == nullptr) return STATUS_INVALID_PARAMETER;

  const TranslationRulesPart* part = TranslationRules_Part(cfg);
  const TranslationRule* rule = part != nullptr ? first_match(part, address, &endpoint->address, direction) : nullptr;
  if (rule == nullptr) {
    Config_ReleaseCfgRef(cfg);
    return STATUS_NOT_FOUND;
  }
  const UCHAR* record = TranslationRule_Record(rule);
  RtlCopyMemory(translated, direction == 1 ? endpoint_b(record) : endpoint_a(record), sizeof(TranslationEndpoint));
  if (const UCHAR* block = actions_of(rule)) {
    *actions = block;
    *closure = CfgReleaseClosure{Config_ReleaseCfgRoutine, cfg};  // the snapshot's reference is the caller's now
  } else {
    Config_ReleaseCfgRef(cfg);
  }
  return STATUS_SUCCESS;
}

}  // extern "C"
