// Authentication rules and server authentication policies as a refresh loads them: the flags word,
// blob order, the current policy, the load line, refused records and failed allocations (the
// previous snapshot stays, nothing leaks), and the two policy lookups with their copies.

#include "policy/rules/auth_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/bytes.h"
#include "km/control/pool.h"
#include "km/status.h"
#include "rules_test_support.h"
#include "sd87/auth_rule_writer.h"
#include "testing/sd87/faults.h"
#include "testing/sd87/net_addr.h"

// A namespace of its own: the tests build as one unit with the other tests of the folder.
namespace auth_rules_test {
namespace {

using sd87::writer::AuthRuleRecord;
using sd87::writer::Bytes;
using sd87::writer::ConfigInformationRecord;
using sd87::writer::ContainerBuilder;
using sd87::writer::ServerAuthPolicyRecord;
using sd87_testing::ConditionBuilder;
using sd87_testing::net_addr;
using sd87_testing::RecordFault;

// Pool tag of the module's copies, policy copies and piece: the tests read its live block count to
// see that nothing leaks, and fail its nth allocation to force a load to fail.
constexpr ULONG kAuthTag = km::pool_tag("tAau");
// The only snapshot flag bits this module may set; the flags test masks with it and expects every
// other bit to stay 0.
constexpr ULONG kAuthFlagBits =
    AUTHMODCFG_FLAG_AUTH_RULES | AUTHMODCFG_FLAG_AUTH_REQUIRED | AUTHMODCFG_FLAG_AUTH_MANDATORY;

// Policies are told apart by the 8 bytes the packet pipeline keeps.
ServerAuthPolicyRecord policy(uint64_t tag) { return ServerAuthPolicyRecord().packet_value(tag); }

// Works on a record inside a snapshot and on a copy handed out by a lookup alike, since a copy
// starts with the record bytes.
uint64_t tag_of(const UCHAR* policy_record) { return read_le64(policy_record + kServerAuthPolicyPacketValueOffset); }

using rules_testing::HeldCfg;

// Null for a snapshot built without the module; every helper here reads through it unchecked, so
// the loads must include the module.
const AuthRulesPart* part_of(const HeldCfg& cfg) { return AuthRules_Part(cfg.get()); }

// The service names of the rules, in list order.
std::vector<std::u16string> services(const HeldCfg& cfg) {
  // Empty when the snapshot has no rules, since the list head then points to itself.
  std::vector<std::u16string> names;
  const AuthRulesPart* part = part_of(cfg);
  // The list is circular: the walk starts at the head's Flink and stops when it comes back to the
  // head.
  for (PLIST_ENTRY link = part->rules.Flink; link != &part->rules; link = link->Flink) {
    const UCHAR* record = AuthRule_Record(CONTAINING_RECORD(link, AuthRuleEntry, link));
    std::u16string name;
    // Reads at most 16 units and stops at the first zero; the loader forces the 16th unit to 0, so
    // a 16-character name comes back as its first 15.
    for (ULONG n = 0; n < 16 && read_le16(record + 2 * n) != 0; ++n) name.push_back(read_le16(record + 2 * n));
    names.push_back(name);
  }
  // Returned by value, so callers compare it against a vector literal.
  return names;
}

// The packet values of the server policies, in list order, which is blob order.
std::vector<uint64_t> policy_tags(const HeldCfg& cfg) {
  std::vector<uint64_t> tags;
  const AuthRulesPart* part = part_of(cfg);
  for (PLIST_ENTRY link = part->server_policies.Flink; link != &part->server_policies; link = link->Flink) {
    // The record starts right after the entry block, so CONTAINING_RECORD recovers the entry from
    // its link before the record is located.
    tags.push_back(tag_of(ServerAuthPolicy_Record(CONTAINING_RECORD(link, ServerAuthPolicyEntry, link))));
  }
  return tags;
}

// A policy copy the test frees.
struct PolicyCopy {
  // Null until a call hands out a copy; freeing null does nothing, so the destructor can run on
  // any path.
  UCHAR* bytes = nullptr;
  // The free takes the pointer's address and clears it, so a second free of the same copy finds
  // null.
  ~PolicyCopy() { Config_ServerAuthPolicy_Free(&bytes); }
};

// The load and count_lines calls it uses come from rules_testing::PublishingTest.
class AuthRulesTest : public rules_testing::PublishingTest {
 protected:
  // Puts a configuration information record carrying `features` first, then every rule, then every
  // policy, so this helper cannot interleave the two kinds; the blob-order test builds its
  // container by hand.
  NTSTATUS load_records(const std::vector<AuthRuleRecord>& rules, const std::vector<ServerAuthPolicyRecord>& policies,
                        uint32_t features = 0) {
    ContainerBuilder container;
    container.add(ConfigInformationRecord().active_features(features));
    for (const auto& rule : rules) container.add(rule);
    for (const auto& policy : policies) container.add(policy);
    return load(container.build());
  }
};

// ---- Loading

TEST_F(AuthRulesTest, TheFlagsWordTellsWhichKindsOfRulesAreLoaded) {
  // One load per case: `bits` is the part of the flags word the rules alone should set.
  struct Case {
    const char* why;
    std::vector<AuthRuleRecord> rules;
    std::vector<ServerAuthPolicyRecord> policies;
    ULONG bits;
  };
  // A policy alone sets nothing. Flags 0xFFFFFFEF with required 0 give a rule that is neither
  // required nor mandatory, so only the rules bit is set.
  const Case cases[] = {
      {"nothing", {}, {}, 0},
      {"a server policy alone", {}, {policy(1).current(1)}, 0},
      {"a rule that requires nothing", {AuthRuleRecord()}, {}, AUTHMODCFG_FLAG_AUTH_RULES},
      {"a required rule",
       {AuthRuleRecord().required(1)},
       {},
       AUTHMODCFG_FLAG_AUTH_RULES | AUTHMODCFG_FLAG_AUTH_REQUIRED},
      {"a mandatory rule not required",
       {AuthRuleRecord().flags(AUTH_RULE_MANDATORY)},
       {},
       AUTHMODCFG_FLAG_AUTH_RULES | AUTHMODCFG_FLAG_AUTH_MANDATORY},
      {"other flags are no mandatory rule",
       {AuthRuleRecord().flags(0xFFFFFFEF).required(0)},
       {},
       AUTHMODCFG_FLAG_AUTH_RULES},
      {"one of each kind",
       {AuthRuleRecord().required(7), AuthRuleRecord().flags(AUTH_RULE_MANDATORY | AUTH_RULE_DEFERRED)},
       {},
       kAuthFlagBits},
  };
  // Each load replaces the previous snapshot, so a bit set by an earlier case cannot carry over
  // into the next check.
  for (const Case& c : cases) {
    ASSERT_EQ(load_records(c.rules, c.policies), STATUS_SUCCESS) << c.why;
    HeldCfg cfg;
    EXPECT_EQ(cfg.get()->flags & kAuthFlagBits, c.bits) << c.why;
    // No access rules and features 0 are loaded, so any other bit would come from this module.
    EXPECT_EQ(cfg.get()->flags & ~kAuthFlagBits, 0u) << c.why << ": no other module's bit";
  }
}

TEST_F(AuthRulesTest, RulesAndPoliciesKeepBlobOrderAndTheLaterCurrentPolicyWins) {
  ContainerBuilder container;
  // Policies 1 and 3 are both marked current; 3 is loaded later and becomes current, while all
  // four keep their blob positions.
  container.add(policy(1).current(1))
      .add(AuthRuleRecord().service(u"B"))
      .add(policy(2))
      .add(AuthRuleRecord().service(u"A"))
      .add(policy(3).current(2))
      .add(policy(4))
      .add(AuthRuleRecord().service(u"C"));
  ASSERT_EQ(load(container.build()), STATUS_SUCCESS);
  // No configuration information record is in this blob, hence ConfigInformationRecords(0); the
  // policies marked current are not counted under CurrentServerPolicies.
  EXPECT_TRUE(count_lines("Loaded new configuration: AccessRules(0); AuthRules(3); ServerAuthPolicies(4); "
                          "CurrentServerPolicies(0); ConfigInformationRecords(0)") == 1);

  HeldCfg cfg;
  EXPECT_EQ(services(cfg), (std::vector<std::u16string>{u"B", u"A", u"C"}));
  EXPECT_EQ(policy_tags(cfg), (std::vector<uint64_t>{1, 2, 3, 4}));
  // Asserted first so the tag read below never goes through null.
  ASSERT_NE(part_of(cfg)->current_policy, nullptr);
  EXPECT_EQ(tag_of(ServerAuthPolicy_Record(part_of(cfg)->current_policy)), 3u);
}

TEST_F(AuthRulesTest, CopiesHoldTheVariablePartAndTheServiceNameIsCutTo15Characters) {
  const Bytes patterns = sd87::writer::utf16(u"srv*|files");
  const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // "srv*|files" is 10 UTF-16 units, 20 bytes of variable part.
  ASSERT_EQ(load_records({AuthRuleRecord().service(u"ABCDEFGHIJKLMNOP").object_names(u"srv*|files")},
                         {policy(5).variable_data(data)}),
            STATUS_SUCCESS);
  HeldCfg cfg;
  EXPECT_EQ(services(cfg), (std::vector<std::u16string>{u"ABCDEFGHIJKLMNO"}));

  const auto* rule = CONTAINING_RECORD(part_of(cfg)->rules.Flink, AuthRuleEntry, link);
  // 204 + 20 = 224 bytes, above the 208-byte minimum, so the copy holds the fixed and variable
  // parts exactly.
  EXPECT_EQ(rule->record_size, kAuthRuleVariablePartOffset + patterns.size());
  const UCHAR* record = AuthRule_Record(rule);
  EXPECT_EQ(Bytes(record + kAuthRuleVariablePartOffset, record + rule->record_size), patterns);

  const auto* policy_entry = CONTAINING_RECORD(part_of(cfg)->server_policies.Flink, ServerAuthPolicyEntry, link);
  // The policy copy is sized the same way, with its 12 data bytes after the fixed part.
  EXPECT_EQ(policy_entry->record_size, kServerAuthPolicyVariablePartOffset + data.size());
  const UCHAR* policy_record = ServerAuthPolicy_Record(policy_entry);
  EXPECT_EQ(Bytes(policy_record + kServerAuthPolicyVariablePartOffset, policy_record + policy_entry->record_size),
            data);
}

// Each case first loads a good snapshot (rule "Kept", current policy 70, features 9), then a blob
// that must fail; the good one must stay active and the failed one's blocks must all be freed.
TEST_F(AuthRulesTest, ARefusedRecordOrAFailedCopyKeepsThePreviousSnapshot) {
  struct Case {
    const char* why;
    ContainerBuilder blob;
    int fail_nth;  // the allocation of the tag that fails; 0 for none
  };
  // A valid required rule comes first, so its copy is already made when the second record fails,
  // and the failed load must free it.
  auto with = [](auto record, RecordFault fault) {
    ContainerBuilder container;
    container.add(AuthRuleRecord().required(1)).add(record.kType, broken(record, fault));
    return container;
  };
  // 207 and 115 are one byte below the rule and policy minimums; the limit case sets the
  // variable-part length to 2^30.
  const Case cases[] = {
      {"an auth rule of 207 bytes", with(AuthRuleRecord(), RecordFault::BelowMinimumSize), 0},
      {"an auth rule whose patterns end past its variable part",
       with(AuthRuleRecord().object_names(u"x"), RecordFault::ReferenceBeyondEnd), 0},
      {"an auth rule whose variable-part length is 2^30", with(AuthRuleRecord(), RecordFault::VariableLengthAtLimit),
       0},
      {"a server policy of 115 bytes", with(policy(1), RecordFault::BelowMinimumSize), 0},
      {"a server policy whose data reference wraps",
       with(policy(1).variable_data(Bytes{1}), RecordFault::ReferenceOffsetWraps), 0},
      {"a server policy whose variable-part length passes the record",
       with(policy(1), RecordFault::VariableLengthBeyondRecord), 0},
      // The piece is the first block of the tag.
      {"the copy of an auth rule", with(AuthRuleRecord(), RecordFault::None), 3},
      {"the copy of a server policy", with(policy(1).current(1), RecordFault::None), 3},
  };
  // The next three lines arm the failure only after the good load, so only the failing load's
  // allocations are counted.
  for (const Case& c : cases) {
    ASSERT_EQ(load_records({AuthRuleRecord().service(u"Kept")}, {policy(70).current(1)}, 9), STATUS_SUCCESS);
    const uint64_t live = km::control::pool_stats(kAuthTag).live_blocks;
    // With fail_nth 3, tag allocations go: the new snapshot's piece, the copy of the required
    // rule, then the second record's copy, which fails.
    if (c.fail_nth != 0) km::control::fail_nth_allocation(kAuthTag, static_cast<uint64_t>(c.fail_nth));
    EXPECT_EQ(load(c.blob.build()), STATUS_UNSUCCESSFUL) << c.why;
    // Cleared at once, so the next case's good load allocates normally.
    km::control::reset_pool_failures();

    // The failing blob has no configuration information record; 9 can only come from the kept
    // snapshot.
    EXPECT_EQ(Config_Get_Active_Features(nullptr), 9u) << c.why;
    HeldCfg cfg;
    EXPECT_EQ(services(cfg), (std::vector<std::u16string>{u"Kept"})) << c.why;
    EXPECT_EQ(policy_tags(cfg), (std::vector<uint64_t>{70})) << c.why;
    EXPECT_EQ(km::control::pool_stats(kAuthTag).live_blocks, live) << c.why << ": the new snapshot is gone";
  }
}

TEST_F(AuthRulesTest, ReplacedSnapshotsFreeTheirCopies) {
  // An empty snapshot holds one block under the tag, its piece; that count is the baseline.
  ASSERT_EQ(load_records({}, {}), STATUS_SUCCESS);  // the blocks of an empty snapshot: its piece
  const uint64_t live = km::control::pool_stats(kAuthTag).live_blocks;
  ASSERT_EQ(load_records({AuthRuleRecord(), AuthRuleRecord()}, {policy(1), policy(2).current(1)}), STATUS_SUCCESS);
  // Two rules and two policies add one block each: 4 above the baseline.
  EXPECT_EQ(km::control::pool_stats(kAuthTag).live_blocks, live + 4);
  ASSERT_EQ(load_records({}, {}), STATUS_SUCCESS);
  // Back to the baseline: replacing the snapshot freed its four copies.
  EXPECT_EQ(km::control::pool_stats(kAuthTag).live_blocks, live);
}

// ---- Server policy lookups

TEST_F(AuthRulesTest, TheAddressLookupTakesTheFirstMatchThatIsNotCurrent) {
  const NetAddrCondition lan = ConditionBuilder::masked("10.0.0.0", "255.0.0.0").ports(445, 445).protocol(6);
  ASSERT_EQ(load_records({}, {policy(1).server(lan).current(1), policy(2).server(ConditionBuilder::exact("10.0.0.9")),
                              policy(3).server(lan), policy(4).server(lan)}),
            STATUS_SUCCESS);
  struct Case {
    const char* why;
    NetAddr address;
    NTSTATUS status;
    uint64_t tag;
  };
  const Case cases[] = {
      {"the current policy is skipped", net_addr("10.1.2.3", 445, 6), STATUS_SUCCESS, 3},
      {"an earlier policy wins", net_addr("10.0.0.9", 445, 6), STATUS_SUCCESS, 2},
      {"no port", net_addr("10.1.2.3", 0, 6), STATUS_NOT_FOUND, 0},
      {"another network", net_addr("192.168.0.1", 445, 6), STATUS_NOT_FOUND, 0},
      {"IPv6", net_addr("2001:db8::1", 445, 6), STATUS_NOT_FOUND, 0},
  };
  for (const Case& c : cases) {
    PolicyCopy copy;
    // A non-null value that is no copy: a not-found lookup must overwrite it with null.
    copy.bytes = reinterpret_cast<UCHAR*>(1);  // cleared on every path
    // A null snapshot makes the lookup read the active one.
    EXPECT_EQ(Config_ServerAuthPolicy_LookupByAddresses(nullptr, &c.address, &copy.bytes), c.status) << c.why;
    if (c.tag == 0) {
      EXPECT_EQ(copy.bytes, nullptr) << c.why;
      continue;
    }
    ASSERT_NE(copy.bytes, nullptr) << c.why;
    EXPECT_EQ(tag_of(copy.bytes), c.tag) << c.why;
  }

  const NetAddr address = net_addr("10.1.2.3", 445, 6);
  // Both a null output pointer and a null address are refused before any search.
  EXPECT_EQ(Config_ServerAuthPolicy_LookupByAddresses(nullptr, &address, nullptr), STATUS_INVALID_PARAMETER);
  PolicyCopy copy;
  EXPECT_EQ(Config_ServerAuthPolicy_LookupByAddresses(nullptr, nullptr, &copy.bytes), STATUS_INVALID_PARAMETER);
}

TEST_F(AuthRulesTest, TheCurrentPolicyIsCopiedWithItsVariablePart) {
  PolicyCopy none;
  ASSERT_EQ(load_records({}, {policy(1)}), STATUS_SUCCESS);
  // The loaded policy is not marked current, so there is nothing to copy.
  EXPECT_EQ(Config_ServerAuthPolicy_GetCurrent(&none.bytes), STATUS_NOT_FOUND);
  EXPECT_EQ(none.bytes, nullptr);
  EXPECT_EQ(Config_ServerAuthPolicy_GetCurrent(nullptr), STATUS_INVALID_PARAMETER);

  const Bytes data(300, 0x5C);
  // Both are current; the later one, 2, is the one copied.
  ASSERT_EQ(load_records({}, {policy(1).current(1), policy(2).current(1).variable_data(data)}), STATUS_SUCCESS);
  PolicyCopy current;
  ASSERT_EQ(Config_ServerAuthPolicy_GetCurrent(&current.bytes), STATUS_SUCCESS);
  EXPECT_EQ(tag_of(current.bytes), 2u);
  // The 300-byte length is copied with the record, and the whole variable part follows it.
  EXPECT_EQ(read_le32(current.bytes + kServerAuthPolicyVariableLengthOffset), data.size());
  EXPECT_EQ(Bytes(current.bytes + kServerAuthPolicyVariablePartOffset,
                  current.bytes + kServerAuthPolicyVariablePartOffset + data.size()),
            data);
}

TEST_F(AuthRulesTest, CopiesOutliveARefreshAndASecondFreeDoesNothing) {
  ASSERT_EQ(load_records({}, {}), STATUS_SUCCESS);
  const uint64_t live = km::control::pool_stats(kAuthTag).live_blocks;
  const NetAddrCondition server = ConditionBuilder::exact("10.0.0.1");
  // Policy 8 is found by address; policy 9 is current.
  ASSERT_EQ(load_records({}, {policy(8).server(server), policy(9).current(1)}), STATUS_SUCCESS);
  UCHAR* found = nullptr;
  UCHAR* current = nullptr;
  const NetAddr address = net_addr("10.0.0.1");
  ASSERT_EQ(Config_ServerAuthPolicy_LookupByAddresses(nullptr, &address, &found), STATUS_SUCCESS);
  ASSERT_EQ(Config_ServerAuthPolicy_GetCurrent(&current), STATUS_SUCCESS);

  ASSERT_EQ(load_records({}, {}), STATUS_SUCCESS);  // the snapshot they came from is gone
  // The copies are blocks of their own, still readable after the snapshot that held their records
  // is gone.
  EXPECT_EQ(tag_of(found), 8u);
  EXPECT_EQ(tag_of(current), 9u);

  Config_ServerAuthPolicy_Free(&found);
  EXPECT_EQ(found, nullptr);
  // A second free finds the pointer already cleared; a null address is ignored too.
  Config_ServerAuthPolicy_Free(&found);
  Config_ServerAuthPolicy_Free(nullptr);
  Config_ServerAuthPolicy_Free(&current);
  // The two copies were the only blocks above the empty snapshot's baseline.
  EXPECT_EQ(km::control::pool_stats(kAuthTag).live_blocks, live);
}

TEST_F(AuthRulesTest, TheAddressLookupReadsTheSnapshotItIsGiven) {
  const NetAddrCondition server = ConditionBuilder::exact("10.0.0.1");
  ASSERT_EQ(load_records({}, {policy(1).server(server)}), STATUS_SUCCESS);
  // Holds the snapshot that was active when it was made, policy 1's, keeping it alive across the
  // next load.
  HeldCfg old_cfg;
  ASSERT_EQ(load_records({}, {policy(2).server(server)}), STATUS_SUCCESS);

  const NetAddr address = net_addr("10.0.0.1");
  PolicyCopy from_old;
  PolicyCopy from_active;
  // Given explicitly, the held snapshot answers with 1 though the active one now holds 2.
  ASSERT_EQ(Config_ServerAuthPolicy_LookupByAddresses(old_cfg.get(), &address, &from_old.bytes), STATUS_SUCCESS);
  ASSERT_EQ(Config_ServerAuthPolicy_LookupByAddresses(nullptr, &address, &from_active.bytes), STATUS_SUCCESS);
  EXPECT_EQ(tag_of(from_old.bytes), 1u);
  EXPECT_EQ(tag_of(from_active.bytes), 2u);
}

}  // namespace
}  // namespace auth_rules_test
