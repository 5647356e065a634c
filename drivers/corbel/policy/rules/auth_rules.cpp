// CfgAuthRules: copies of the authentication rules and server authentication policies of a new
// snapshot, as the snapshot's piece "AuthRules".
//
// Kernel mode. Loading at PASSIVE_LEVEL on a snapshot private to the refreshing thread; the release
// up to DISPATCH_LEVEL, as the last reference to a snapshot may go there.

#include "policy/rules/auth_rules.h"

#include <algorithm>

#include "common/bytes.h"
#include "common/memory.h"
#include "km/rtl.h"
#include "km/status.h"
#include "sd87/record_layout.h"

const VarAlloc gAuthRulesAlloc = {kVarAllocDefaultNonPaged, km::pool_tag("tAau"), NormalPoolPriority, 0};

namespace {

// The record's bytes up to the end of its variable part, never fewer than its minimum: both lie
// inside a record that passed its layout.
ULONG64 record_copy_size(const UCHAR* record, ULONG var_length_offset, ULONG minimum_size) {
  return std::max<ULONG64>(ULONG64{var_length_offset} + 4 + read_le32(record + var_length_offset), minimum_size);
}

NTSTATUS create_auth_rules_part(AuthModCfg*, PVOID* piece) {
  PVOID block = nullptr;
  NTSTATUS status = mem_alloc_n(&gAuthRulesAlloc, sizeof(AuthRulesPart), &block);
  if (!NT_SUCCESS(status)) return status;
  auto* part = static_cast<AuthRulesPart*>(block);
  InitializeListHead(&part->rules);
  InitializeListHead(&part->server_policies);
  part->current_policy = nullptr;
  *piece = part;
  return STATUS_SUCCESS;
}

VOID free_list(LIST_ENTRY* list) {
  while (!IsListEmpty(list)) mem_free_n(&gAuthRulesAlloc, RemoveHeadList(list));
}

// Rules first, with their flag bits, then the policies and the current one.
VOID destroy_auth_rules_part(AuthModCfg* cfg, PVOID piece) {
  auto* part = static_cast<AuthRulesPart*>(piece);
  free_list(&part->rules);
  cfg->flags &= ~(AUTHMODCFG_FLAG_AUTH_RULES | AUTHMODCFG_FLAG_AUTH_REQUIRED | AUTHMODCFG_FLAG_AUTH_MANDATORY);
  free_list(&part->server_policies);
  part->current_policy = nullptr;
  mem_free_n(&gAuthRulesAlloc, part);
}

BOOLEAN read_auth_rules_record(AuthModCfg* cfg, PVOID, UCHAR type, const UCHAR* payload, ULONG64) {
  const NTSTATUS status =
      type == AUTHMODCFG_AUTH_RULE ? AuthRule_Load(cfg, payload) : ServerAuthPolicy_Load(cfg, payload);
  return NT_SUCCESS(status);
}

}  // namespace

const ConfigPartHooks kAuthRulesPart = {(1u << AUTHMODCFG_AUTH_RULE) | (1u << AUTHMODCFG_SERVER_AUTH_POLICY),
                                        create_auth_rules_part,
                                        destroy_auth_rules_part,
                                        read_auth_rules_record,
                                        nullptr,
                                        nullptr,
                                        nullptr};

GVI_CONFIG_PART("AuthRules", kAuthRulesPart);

NTSTATUS AuthRule_Load(AuthModCfg* cfg, const UCHAR* record) {
  AuthRulesPart* part = AuthRules_Part(cfg);
  if (part == nullptr || record == nullptr) return STATUS_INVALID_PARAMETER;
  const ULONG64 size = record_copy_size(record, kAuthRuleVariableLengthOffset, kAuthRuleMinimumSize);
  PVOID block = nullptr;
  NTSTATUS status = mem_alloc_n(&gAuthRulesAlloc, sizeof(AuthRuleEntry) + size, &block);
  if (!NT_SUCCESS(status)) return status;
  auto* rule = static_cast<AuthRuleEntry*>(block);
  rule->record_size = size;
  auto* copy = reinterpret_cast<UCHAR*>(rule + 1);
  RtlCopyMemory(copy, record, size);
  write_le16(copy + kAuthRuleServiceOffset + kAuthRuleServiceUnits * sizeof(WCHAR), 0);

  cfg->flags |= AUTHMODCFG_FLAG_AUTH_RULES;
  if (copy[kAuthRuleRequiredOffset] != 0) cfg->flags |= AUTHMODCFG_FLAG_AUTH_REQUIRED;
  if ((read_le32(copy + kAuthRuleFlagsOffset) & AUTH_RULE_MANDATORY) != 0) cfg->flags |= AUTHMODCFG_FLAG_AUTH_MANDATORY;
  InsertTailList(&part->rules, &rule->link);
  return STATUS_SUCCESS;
}

NTSTATUS ServerAuthPolicy_Load(AuthModCfg* cfg, const UCHAR* record) {
  AuthRulesPart* part = AuthRules_Part(cfg);
  if (part == nullptr || record == nullptr) return STATUS_INVALID_PARAMETER;
  const ULONG64 size = record_copy_size(record, kServerAuthPolicyVariableLengthOffset, kServerAuthPolicyMinimumSize);
  PVOID block = nullptr;
  NTSTATUS status =
      mem_alloc_n(&gAuthRulesAlloc, sizeof(ServerAuthPolicyEntry) + size + kServerAuthPolicySpareBytes, &block);
  if (!NT_SUCCESS(status)) return status;
  auto* policy = static_cast<ServerAuthPolicyEntry*>(block);
  policy->record_size = size;
  RtlCopyMemory(policy + 1, record, size);
  if (record[kServerAuthPolicyCurrentOffset] != 0) part->current_policy = policy;
  InsertTailList(&part->server_policies, &policy->link);
  return STATUS_SUCCESS;
}
