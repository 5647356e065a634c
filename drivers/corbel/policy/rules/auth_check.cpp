// Whether traffic between two addresses needs authentication: the walk over a snapshot's
// authentication rules behind Config_AuthRule_Is_Auth_Required2 and Config_AuthRule_Is_Auth_Required.
//
// Kernel mode, any thread, up to DISPATCH_LEVEL, over the read-only snapshot.

#include "policy/rules/auth_rules.h"
#include "common/bytes.h"
#include "corbel/options.h"
#include "km/rtl.h"
#include "km/status.h"
#include "net_addr_matching.h"
#include "rule_text.h"
#include "sd87/record_layout.h"

namespace {

// What a check answers.
struct AuthAnswer {
  UCHAR required;
  ULONG rule_flags;
  AuthParameterBlock first_block;
  AuthParameterBlock second_block;
};

// Views the bytes at a fixed offset inside a rule record as an address condition; callers pass
// only the layout's first or second condition offset.
const NetAddrCondition* condition_at(const UCHAR* record, ULONG offset) {
  return reinterpret_cast<const NetAddrCondition*>(record + offset);
}

// The service name as the rules store it: its first 15 units, zero-padded to 32 bytes.
VOID make_key(PCWSTR service, UCHAR (&key)[kAuthRuleServiceBytes]) {
  RtlZeroMemory(key, sizeof key);
  // Copies at most kAuthRuleServiceUnits units and stops at the first zero unit, each unit stored
  // little-endian. The rest of the key stays zero, so a name shorter than 15 units equals only a
  // stored name of the same length. The loader zeroes the unit after the first 15 in each copied
  // rule, so "ABCDEFGHIJKLMNOQRST" and a stored "ABCDEFGHIJKLMNOP" compare equal.
  for (ULONG n = 0; n < kAuthRuleServiceUnits && service[n] != 0; ++n) write_le16(key + n * sizeof(WCHAR), service[n]);
}

bool addresses_pass(const UCHAR* record, ULONG flags, const NetAddr* first, const NetAddr* second) {
  // With the swap flag the rule's second stored condition is tested against the first address, and
  // its first condition against the second address.
  const bool swapped = (flags & AUTH_RULE_SWAPPED_CONDITIONS) != 0;
  const NetAddrCondition* first_condition =
      condition_at(record, swapped ? kAuthRuleSecondConditionOffset : kAuthRuleFirstConditionOffset);
  const NetAddrCondition* second_condition =
      condition_at(record, swapped ? kAuthRuleFirstConditionOffset : kAuthRuleSecondConditionOffset);
  if (Matching_MatchNetAddr(first_condition, first) == 0) return false;
  if ((flags & AUTH_RULE_STRICT_SECOND_ADDRESS) != 0) return Matching_MatchNetAddr(second_condition, second) != 0;
  return Matching_MatchNetAddrOrUnspecified(second_condition, second) != 0;
}

// An empty pattern list takes only an absent or empty name; otherwise one alternative must match.
bool object_passes(const AuthRuleEntry* rule, PCUNICODE_STRING object) {
  const UCHAR* record = AuthRule_Record(rule);
  // A missing string or a null buffer counts as zero units. Length is in bytes, so it is divided
  // by the size of a WCHAR.
  const ULONG64 object_units = object != nullptr && object->Buffer != nullptr ? object->Length / sizeof(WCHAR) : 0;
  const BlobRef ref = ReadBlobRef(record + kAuthRuleObjectNamesRef);
  // The blob reference's offset is relative to the start of the record's variable part, not to the
  // record itself.
  const UCHAR* patterns = record + kAuthRuleVariablePartOffset + ref.offset;
  const ULONG64 pattern_units = RuleText_Units(patterns, ref.length);
  if (pattern_units == 0) return object_units == 0;
  // An empty object is passed as a null buffer with zero units. Alternatives are split on '|' and
  // compared without case, so "srv*|files" takes "SRV01" and "Files", and "*" also takes an absent
  // name.
  return RuleText_MatchAlternatives(reinterpret_cast<const UCHAR*>(object_units != 0 ? object->Buffer : nullptr),
                                    object_units, patterns, pattern_units, u'|', &kRuleTextCaseInsensitive);
}

bool is_candidate(const AuthRuleEntry* rule, const UCHAR (&key)[kAuthRuleServiceBytes], PCUNICODE_STRING object,
                  const NetAddr* first, const NetAddr* second, ULONG required_flags, ULONG excluded_flags) {
  const UCHAR* record = AuthRule_Record(rule);
  const ULONG flags = read_le32(record + kAuthRuleFlagsOffset);
  // Every bit of required_flags must be set and no bit of excluded_flags may be. For example,
  // required_flags 0x11 against a rule that carries only AUTH_RULE_MANDATORY fails.
  if ((flags & required_flags) != required_flags || (flags & excluded_flags) != 0) return false;
  if (!addresses_pass(record, flags, first, second)) return false;
  if (RtlCompareMemory(key, record + kAuthRuleServiceOffset, kAuthRuleServiceBytes) != kAuthRuleServiceBytes) {
    return false;
  }
  // An IPv6 address on either side rejects every rule, mandatory ones included, so such traffic
  // always gets the zeroed "not required" answer.
  if (first->family == kNetAddrFamilyIPv6 || second->family == kNetAddrFamilyIPv6) return false;
  return object_passes(rule, object);
}

bool deferred_required(const AuthRuleEntry* rule) {
  const UCHAR* record = AuthRule_Record(rule);
  // Both the required byte and the deferred flag must be set; a deferred rule whose required byte
  // is zero is treated as an ordinary candidate.
  return record[kAuthRuleRequiredOffset] != 0 && (read_le32(record + kAuthRuleFlagsOffset) & AUTH_RULE_DEFERRED) != 0;
}

// The rule that answers: the first candidate that is not a deferred required rule, unless it is
// not required and a deferred required rule came before it; else the first deferred one.
const AuthRuleEntry* answering_rule(const AuthRulesPart* part, const UCHAR (&key)[kAuthRuleServiceBytes],
                                    PCUNICODE_STRING object, const NetAddr* first, const NetAddr* second,
                                    ULONG required_flags, ULONG excluded_flags) {
  const AuthRuleEntry* deferred = nullptr;
  // Rules are walked in list order, which is load order because the loader appends each rule at
  // the tail.
  for (PLIST_ENTRY link = part->rules.Flink; link != &part->rules; link = link->Flink) {
    const AuthRuleEntry* rule = CONTAINING_RECORD(link, AuthRuleEntry, link);
    if (!is_candidate(rule, key, object, first, second, required_flags, excluded_flags)) continue;
    if (deferred_required(rule)) {
      // Only the first deferred required candidate is kept; the walk continues to look for an
      // ordinary candidate.
      if (deferred == nullptr) deferred = rule;
      continue;
    }
    // Example: deferred rule 1, then rule 2 that is not required, gives rule 1 with required 1.
    // Deferred rule 1, then required rule 2, gives rule 2.
    if (deferred != nullptr && AuthRule_Record(rule)[kAuthRuleRequiredOffset] == 0) return deferred;
    return rule;
  }
  // Null when nothing matched; otherwise the first deferred rule, found when no ordinary candidate
  // followed it.
  return deferred;
}

VOID read_block(const UCHAR* record, ULONG present_offset, ULONG block_offset, AuthParameterBlock* block) {
  // When the present byte is zero the block is left as the caller had it, which answer_of keeps
  // zeroed.
  if (record[present_offset] != 0) RtlCopyMemory(block, record + block_offset, sizeof *block);
}

AuthAnswer answer_of(const AuthRuleEntry* rule) {
  AuthAnswer answer = {};
  const UCHAR* record = AuthRule_Record(rule);
  answer.rule_flags = read_le32(record + kAuthRuleFlagsOffset);
  const bool first_block_present = record[kAuthRuleFirstBlockPresentOffset] != 0;
  const ULONG both = AUTH_RULE_STRICT_SECOND_ADDRESS | AUTH_RULE_NOT_REQUIRED_WITHOUT_FIRST_BLOCK;
  // With both the strict flag and the not-required-without-first-block flag set and no first
  // block, the answer is 0. Otherwise the stored required byte is handed on unchanged, so a stored
  // 9 answers 9. The not-required flag alone does not clear it.
  answer.required = !first_block_present && (answer.rule_flags & both) == both ? 0 : record[kAuthRuleRequiredOffset];
  read_block(record, kAuthRuleFirstBlockPresentOffset, kAuthRuleFirstBlockOffset, &answer.first_block);
  read_block(record, kAuthRuleSecondBlockPresentOffset, kAuthRuleSecondBlockOffset, &answer.second_block);
  return answer;
}

// Option 16 with the current server policy in mode 1, 2 or 3, or a question about mandatory rules
// of a snapshot that has none: the check answers "not required" without a walk.
bool answered_without_walk(const AuthModCfg* cfg, ULONG required_flags) {
  const ULONG mode = read_le32(cfg->server_policy_fixed + kServerPolicyModeOffset);
  // Any non-zero option value counts (the tests use 1 and 7), but only while the current server
  // policy's mode is 1, 2 or 3.
  if (GetFastOptionsTablePtr()->Status16 != 0 && mode >= 1 && mode <= 3) return true;
  // The mandatory bit of the snapshot is set while loading when any rule carries
  // AUTH_RULE_MANDATORY, so a mandatory question against a snapshot without it could find no
  // candidate.
  return (required_flags & AUTH_RULE_MANDATORY) != 0 && (cfg->flags & AUTHMODCFG_FLAG_AUTH_MANDATORY) == 0;
}

}  // namespace

extern "C" {

NTSTATUS Config_AuthRule_Is_Auth_Required2(AuthModCfg* cfg, PCWSTR service, PCUNICODE_STRING object_name,
                                           const NetAddr* first, const NetAddr* second, ULONG required_flags,
                                           ULONG excluded_flags, UCHAR* required, ULONG* rule_flags,
                                           AuthParameterBlock* first_block, AuthParameterBlock* second_block) {
  // A zero answer stands for every case with no answering rule: refused input, a shortcut, a
  // snapshot without the rules part, or no match.
  AuthAnswer answer = {};
  NTSTATUS status = STATUS_SUCCESS;
  AuthModCfg* held = nullptr;
  // Null service or address pointers are refused before any snapshot is touched. Only a null cfg
  // takes a reference to the active snapshot.
  if (service == nullptr || first == nullptr || second == nullptr) {
    status = STATUS_INVALID_PARAMETER;
  } else if (cfg == nullptr) {
    status = AuthModCfgGetActive(&held);
    cfg = held;
    // Success with no active snapshot is still turned into a refusal, so the code below never
    // reads a null cfg.
    if (NT_SUCCESS(status) && cfg == nullptr) status = STATUS_INVALID_PARAMETER;
  }
  if (NT_SUCCESS(status) && !answered_without_walk(cfg, required_flags)) {
    if (const AuthRulesPart* part = AuthRules_Part(cfg)) {
      UCHAR key[kAuthRuleServiceBytes];
      make_key(service, key);
      const AuthRuleEntry* rule = answering_rule(part, key, object_name, first, second, required_flags, excluded_flags);
      if (rule != nullptr) answer = answer_of(rule);
    }
  }
  // Each output is optional, and each one given is written even on refusal, so callers see zeros
  // rather than stale values.
  if (required != nullptr) *required = answer.required;
  if (rule_flags != nullptr) *rule_flags = answer.rule_flags;
  if (first_block != nullptr) *first_block = answer.first_block;
  if (second_block != nullptr) *second_block = answer.second_block;
  // held is non-null only when this call took the active snapshot's reference; a snapshot passed
  // by the caller is left to the caller.
  Config_ReleaseCfgRef(held);
  return status;
}

NTSTATUS Config_AuthRule_Is_Auth_Required(PCWSTR service, PCUNICODE_STRING object_name, const NetAddr* first,
                                          const NetAddr* second, ULONG required_flags, ULONG excluded_flags,
                                          UCHAR* required, ULONG* rule_flags, AuthParameterBlock* first_block,
                                          AuthParameterBlock* second_block) {
  // Always asks the active snapshot, with the same outputs and refusals as the snapshot form.
  return Config_AuthRule_Is_Auth_Required2(nullptr, service, object_name, first, second, required_flags, excluded_flags,
                                           required, rule_flags, first_block, second_block);
}

}  // extern "C"
