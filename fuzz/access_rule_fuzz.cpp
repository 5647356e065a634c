// libFuzzer target of the access-rule loader (CfgAccessRules), over arbitrary bytes taken as the
// payload of one configuration record of type 2.
//
// The record goes the way the policy service's records go: alone in a sealed configuration blob
// that "USN" names, through Config_Refresh, so the store checks its layout and hands it to the
// loader, which checks its RuleActions block, registers its service name, loads its expression and
// builds the rule and its groups. Then:
//   - a refused record leaves the snapshot that was active before active, with no rule in it;
//   - a loaded one is the snapshot's only rule, its copy holds the record (the service name's last
//     unit forced to 0), and it is read as the checks read it: the user-name patterns, the subject
//     identifiers and the RuleActions block through the pointers the loader set, every group entry;
//   - after Corbel unloads, the pool holds what it held before the input (fuzz/corbel_run.h).
//
// Links the whole of Corbel; the seeds in fuzz/corpus/access_rule/ are the record builders' samples
// (sd87_testing::sample_access_rules).

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/bytes.h"
#include "corbel/config.h"
#include "corbel_run.h"
#include "policy/rules/access_rules.h"
#include "sd87/record_layout.h"

namespace {

using fuzz_corbel::require;

constexpr char kBlobName[] = "{00000000-0000-0000-0000-0000000f0221}";
constexpr size_t kServiceNameLastUnit =
    kAccessRuleServiceNameOffset + (kAccessRuleServiceNameUnits - 1) * sizeof(WCHAR);

volatile uint64_t gSink;

ULONG64 rule_count(const AccessRulesPart* part) {
  ULONG64 count = 0;
  for (const LIST_ENTRY* link = part->rules.Flink; link != &part->rules; link = link->Flink) ++count;
  return count;
}

void read_as_checks_do(const AccessRulesPart* part, const uint8_t* data, size_t size) {
  require(rule_count(part) == 1, "a loaded record is the snapshot's only rule");
  const AccessRule* rule = CONTAINING_RECORD(part->rules.Flink, AccessRule, snapshot_link);
  const UCHAR* record = AccessRule_Record(rule);
  require(rule->record_size <= size, "the copy is no longer than the record");
  require(std::memcmp(record, data, kServiceNameLastUnit) == 0 && read_le16(record + kServiceNameLastUnit) == 0 &&
              std::memcmp(record + kServiceNameLastUnit + sizeof(WCHAR), data + kServiceNameLastUnit + sizeof(WCHAR),
                          rule->record_size - kServiceNameLastUnit - sizeof(WCHAR)) == 0,
          "the copy holds the record");

  uint64_t sum = rule->flags;
  const auto* names = reinterpret_cast<const UCHAR*>(rule->user_name_patterns.Buffer);
  for (USHORT byte = 0; byte < rule->user_name_patterns.Length; byte += sizeof(WCHAR)) sum += read_le16(names + byte);
  for (ULONG64 byte = 0; byte < rule->subject_identifier_count * kSubjectIdentifierSize; ++byte) {
    sum += rule->subject_identifiers[byte];
  }
  const UCHAR* actions = nullptr;
  ULONG actions_length = 0;
  require(RecordLayout_GetBlob(record, rule->record_size, &kLayoutAccessRule, ACCESS_RULE_RULE_ACTIONS_REF, &actions,
                               &actions_length),
          "the copy's RuleActions reference lies inside it");
  require(actions_length == 0 || RecordLayout_Validate(actions, actions_length, &kLayoutRuleActions),
          "a loaded rule's RuleActions block passes its layout");
  for (ULONG byte = 0; byte < actions_length; ++byte) sum += actions[byte];

  for (PLIST_ENTRY link = part->groups.Flink; link != &part->groups; link = link->Flink) {
    const AccessRuleGroup* group = CONTAINING_RECORD(link, AccessRuleGroup, snapshot_link);
    require(group->entry_count == 1 && group->entries[0].rule == rule, "each group lists the rule once");
    sum += group->entries[0].condition.kind;
  }
  gSink = sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_corbel::CorbelRun corbel;
  fuzz_corbel::refresh_with_record(
      AUTHMODCFG_ACCESS_RULE, data, size, kBlobName,
      [&](AuthModCfg* cfg) { read_as_checks_do(AccessRules_Part(cfg), data, size); },
      [](AuthModCfg* cfg) {
        const AccessRulesPart* part = AccessRules_Part(cfg);
        require(part == nullptr || rule_count(part) == 0, "a refused record leaves no rule behind");
      });
  return 0;
}
