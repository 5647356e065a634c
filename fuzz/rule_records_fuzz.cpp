// libFuzzer target of the loaders of authentication rules, server authentication policies and
// translation rules (CfgAuthRules, CfgTranslationRules), over arbitrary bytes: the first byte picks
// the record type (3 + byte % 3), the rest is the payload of one configuration record of that type.
//
// The record goes the way the policy service's records go: alone in a sealed configuration blob
// that "USN" names, through Config_Refresh, so the store checks its layout and hands it to its
// loader. Then:
//   - a refused record leaves the snapshot that was active before active, with no copy in it;
//   - a loaded one is its list's only entry, and it is read as the lookups read it: the auth check
//     for its own service and the addresses of its conditions, the policy lookups (their copies
//     freed), the translation lookup of its endpoints both ways with the RuleActions block it
//     hands out read before its closure runs;
//   - after Corbel unloads, the pool holds what it held before the input (fuzz/corbel_run.h).
//
// Links the whole of Corbel; the seeds in fuzz/corpus/rule_records/ are the record builders'
// samples (sd87_testing::sample_auth_and_translation_records).

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "corbel/auth_rules.h"
#include "corbel/config.h"
#include "corbel/translation_rules.h"
#include "corbel_run.h"
#include "policy/rules/auth_rules.h"
#include "policy/rules/translation_rules.h"
#include "sd87/record_layout.h"

namespace {

using fuzz_corbel::require;

constexpr char kBlobName[] = "{00000000-0000-0000-0000-0000000f0345}";

volatile uint64_t gSink;

ULONG64 count(const LIST_ENTRY* head) {
  ULONG64 entries = 0;
  for (const LIST_ENTRY* link = head->Flink; link != head; link = link->Flink) ++entries;
  return entries;
}

// The address a condition names: its address bytes and family, its lowest port and its protocol.
NetAddr address_of(const UCHAR* condition_bytes) {
  NetAddrCondition condition;
  std::memcpy(&condition, condition_bytes, sizeof condition);
  NetAddr address{};
  std::memcpy(address.address, condition.address, kNetAddrBytes);
  address.family = condition.family;
  address.port = condition.lowest_port;
  address.protocol = condition.protocol;
  return address;
}

void read_auth_rule(AuthModCfg* cfg, const AuthRulesPart* part) {
  require(count(&part->rules) == 1 && count(&part->server_policies) == 0, "a loaded rule is the only copy");
  const AuthRuleEntry* rule = CONTAINING_RECORD(part->rules.Flink, AuthRuleEntry, link);
  const UCHAR* record = AuthRule_Record(rule);
  WCHAR service[kAuthRuleServiceUnits + 1] = {};
  std::memcpy(service, record + kAuthRuleServiceOffset, kAuthRuleServiceUnits * sizeof(WCHAR));
  const NetAddr first = address_of(record + kAuthRuleFirstConditionOffset);
  const NetAddr second = address_of(record + kAuthRuleSecondConditionOffset);
  UCHAR required = 0;
  ULONG flags = 0;
  AuthParameterBlock first_block{};
  AuthParameterBlock second_block{};
  require(Config_AuthRule_Is_Auth_Required2(cfg, service, nullptr, &first, &second, 0, 0, &required, &flags,
                                            &first_block, &second_block) == STATUS_SUCCESS,
          "the auth check answers");
  gSink = required + flags + first_block.value + second_block.value;
}

void read_server_policy(AuthModCfg* cfg, const AuthRulesPart* part) {
  require(count(&part->server_policies) == 1 && count(&part->rules) == 0, "a loaded policy is the only copy");
  const ServerAuthPolicyEntry* policy = CONTAINING_RECORD(part->server_policies.Flink, ServerAuthPolicyEntry, link);
  const NetAddr server = address_of(ServerAuthPolicy_Record(policy) + kServerAuthPolicyServerOffset);
  UCHAR* copy = nullptr;
  if (NT_SUCCESS(Config_ServerAuthPolicy_LookupByAddresses(cfg, &server, &copy))) {
    gSink = copy[kServerAuthPolicyCurrentOffset];
    Config_ServerAuthPolicy_Free(&copy);
  }
  if (NT_SUCCESS(Config_ServerAuthPolicy_GetCurrent(&copy))) {
    require(part->current_policy == policy, "only a policy marked current is current");
    gSink = copy[kServerAuthPolicyCurrentOffset];
    Config_ServerAuthPolicy_Free(&copy);
  }
}

void read_translation_rule(const TranslationRulesPart* part, const uint8_t* data, size_t size) {
  require(count(&part->rules) == 1, "a loaded rule is the only copy");
  const TranslationRule* rule = CONTAINING_RECORD(part->rules.Flink, TranslationRule, link);
  const UCHAR* record = TranslationRule_Record(rule);
  require(rule->record_size == size && std::memcmp(record, data, size) == 0, "the copy is the record");
  const NetAddr address = address_of(record + kTranslationRuleConditionOffset);
  TranslationEndpoint endpoints[2];
  std::memcpy(&endpoints[0], record + kTranslationRuleEndpointBOffset, sizeof(TranslationEndpoint));
  std::memcpy(&endpoints[1], record + kTranslationRuleEndpointAOffset, sizeof(TranslationEndpoint));
  const UCHAR* block = nullptr;
  ULONG block_length = 0;
  require(RecordLayout_GetBlob(record, rule->record_size, &kLayoutTranslationRule, TRANSLATION_RULE_RULE_ACTIONS_REF,
                               &block, &block_length),
          "the copy's RuleActions reference lies inside it");
  for (ULONG direction = 0; direction < 2; ++direction) {
    TranslationEndpoint translated{};
    const UCHAR* actions = nullptr;
    CfgReleaseClosure closure = {};
    const NTSTATUS status =
        Config_TranslationRule_Lookup(&address, &endpoints[direction], direction, &translated, &actions, &closure);
    require(status == STATUS_SUCCESS || status == STATUS_NOT_FOUND, "a lookup finds the rule or nothing");
    uint64_t sum = translated.hardware_address[0];
    if (actions != nullptr) {
      require(actions == block && RecordLayout_Validate(block, block_length, &kLayoutRuleActions),
              "the handed-out block is the rule's own, whole");
      for (ULONG byte = 0; byte < block_length; ++byte) sum += actions[byte];
    }
    CfgReleaseClosure_Run(&closure);
    gSink = sum;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto type = static_cast<UCHAR>(AUTHMODCFG_AUTH_RULE + data[0] % 3);
  const uint8_t* payload = data + 1;
  const size_t payload_size = size - 1;
  fuzz_corbel::CorbelRun corbel;
  fuzz_corbel::refresh_with_record(
      type, payload, payload_size, kBlobName,
      [&](AuthModCfg* cfg) {
        if (type == AUTHMODCFG_TRANSLATION_RULE) {
          read_translation_rule(TranslationRules_Part(cfg), payload, payload_size);
        } else if (type == AUTHMODCFG_AUTH_RULE) {
          read_auth_rule(cfg, AuthRules_Part(cfg));
        } else {
          read_server_policy(cfg, AuthRules_Part(cfg));
        }
      },
      [](AuthModCfg* cfg) {
        const AuthRulesPart* auth = AuthRules_Part(cfg);
        const TranslationRulesPart* translation = TranslationRules_Part(cfg);
        require(auth == nullptr || (count(&auth->rules) == 0 && count(&auth->server_policies) == 0),
                "a refused record leaves no auth copy behind");
        require(translation == nullptr || count(&translation->rules) == 0,
                "a refused record leaves no translation copy behind");
      });
  return 0;
}
