// The lookups of server authentication policies: the first policy of a server address, and the
// current policy. Both hand out private copies, which outlive the snapshot and which
// Config_ServerAuthPolicy_Free gives back.
//
// Kernel mode, any thread, up to DISPATCH_LEVEL, over the read-only snapshot.

#include "policy/rules/auth_rules.h"
#include "common/memory.h"
#include "km/rtl.h"
#include "km/status.h"
#include "policy/config/config_store.h"

namespace {

NTSTATUS copy_policy(const ServerAuthPolicyEntry* policy, UCHAR** out) {
  PVOID block = nullptr;
  // The block comes from gAuthRulesAlloc, the same allocator Config_ServerAuthPolicy_Free returns
  // it to, so the copy stays valid after the snapshot reference is released.
  NTSTATUS status = mem_alloc_n(&gAuthRulesAlloc, policy->record_size, &block);
  if (!NT_SUCCESS(status)) return status;
  RtlCopyMemory(block, ServerAuthPolicy_Record(policy), policy->record_size);
  *out = static_cast<UCHAR*>(block);
  return STATUS_SUCCESS;
}

// Policies marked current are left to Config_ServerAuthPolicy_GetCurrent.
const ServerAuthPolicyEntry* policy_of_server(const AuthRulesPart* part, const NetAddr* address) {
  for (PLIST_ENTRY link = part->server_policies.Flink; link != &part->server_policies; link = link->Flink) {
    const ServerAuthPolicyEntry* policy = CONTAINING_RECORD(link, ServerAuthPolicyEntry, link);
    const UCHAR* record = ServerAuthPolicy_Record(policy);
    // A nonzero current byte keeps the policy out of the address lookup even when its server
    // condition would match.
    if (record[kServerAuthPolicyCurrentOffset] != 0) continue;
    const auto* server = reinterpret_cast<const NetAddrCondition*>(record + kServerAuthPolicyServerOffset);
    // List order decides, so the first matching policy wins.
    if (Matching_MatchNetAddr(server, address) != 0) return policy;
  }
  return nullptr;
}

}  // namespace

extern "C" {

NTSTATUS Config_ServerAuthPolicy_LookupByAddresses(AuthModCfg* cfg, const NetAddr* address, UCHAR** policy) {
  if (policy == nullptr) return STATUS_INVALID_PARAMETER;
  *policy = nullptr;
  if (address == nullptr) return STATUS_INVALID_PARAMETER;
  AuthModCfg* held = nullptr;
  // When no snapshot is given, a reference on the active one is taken and kept in `held`. A
  // snapshot passed in is used under the caller's own reference.
  if (cfg == nullptr) {
    NTSTATUS status = AuthModCfgGetActive(&held);
    if (!NT_SUCCESS(status)) return status;
    if (held == nullptr) return STATUS_INVALID_PARAMETER;
    cfg = held;
  }
  const AuthRulesPart* part = AuthRules_Part(cfg);
  const ServerAuthPolicyEntry* found = part != nullptr ? policy_of_server(part, address) : nullptr;
  // The copy is made before the reference is released, because the entry lives inside the
  // snapshot.
  const NTSTATUS status = found != nullptr ? copy_policy(found, policy) : STATUS_NOT_FOUND;
  Config_ReleaseCfgRef(held);
  return status;
}

NTSTATUS Config_ServerAuthPolicy_GetCurrent(UCHAR** policy) {
  if (policy == nullptr) return STATUS_INVALID_PARAMETER;
  *policy = nullptr;
  AuthModCfg* cfg = nullptr;
  NTSTATUS status = AuthModCfgGetActive(&cfg);
  if (!NT_SUCCESS(status)) return status;
  if (cfg == nullptr) return STATUS_INVALID_PARAMETER;
  const AuthRulesPart* part = AuthRules_Part(cfg);
  // The current policy is read straight from the part's current_policy field.
  const ServerAuthPolicyEntry* current = part != nullptr ? part->current_policy : nullptr;
  status = current != nullptr ? copy_policy(current, policy) : STATUS_NOT_FOUND;
  Config_ReleaseCfgRef(cfg);
  return status;
}

VOID Config_ServerAuthPolicy_Free(UCHAR** policy) {
  // A null pointer, or a policy already set to null, returns at once. Because the pointer is reset
  // after freeing, a second call on the same pointer does nothing.
  if (policy == nullptr || *policy == nullptr) return;
  mem_free_n(&gAuthRulesAlloc, *policy);
  *policy = nullptr;
}

}  // extern "C"
