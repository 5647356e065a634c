// The packet-signature base: its records, its reloads (enabled, disabled, refused, unchanged), the
// configuration step that takes its rules into every snapshot, and its references.

#include "policy/signatures/packet/pkt_signatures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/objects.h"
#include "corbel/config.h"
#include "km/control/pool.h"
#include "km/control/system.h"
#include "km/irql.h"
#include "km/status.h"
#include "policy/rules/access_rules.h"
#include "sd87/access_rule_writer.h"
#include "sd87/pkt_signature_writer.h"
#include "sd87/writer.h"
#include "testing/corbel/corbel_fixture.h"
#include "testing/sd87/faults.h"
#include "testing/sd87/samples.h"
#include "testing/support/fuzz_seeds.h"

namespace {

using sd87::writer::AccessRuleRecord;
using sd87::writer::Bytes;
using sd87::writer::ConfigInformationRecord;
using sd87::writer::ContainerBuilder;
using sd87::writer::CurrentServerPolicyRecord;
using sd87::writer::IDSConfigRecord;
using sd87::writer::pkt_signature_item;
using sd87::writer::PktSignatureSummaryRecord;
using sd87::writer::RuleActionsRecord;
using sd87_testing::RecordFault;

// A packet-signature rule told apart by its result field.
AccessRuleRecord signature_rule(uint32_t result) {
  // signature_rule gives direction 1 and a RuleActions block, which is what the loader requires of
  // each record.
  return AccessRuleRecord().service(u"NDIS_IPS").directions({1}).result(result).actions(RuleActionsRecord());
}

// A configuration rule of the given class, told apart by its result field.
AccessRuleRecord config_rule(uint32_t result, uint32_t rule_class) {
  // config_rule has no RuleActions block. These rules come from the configuration, not the base,
  // so the base's loader never sees them.
  return AccessRuleRecord().service(u"NDIS_Norm").directions({0}).rule_class(rule_class).result(result);
}

// The IDSConfig switches of packet signatures.
struct Switches {
  bool signature_detection = true;
  bool packet_signatures = true;
  // An action word of 2 sets a block bit and not the audit bit 1. By default, the rules are taken
  // and not reported.
  uint32_t actions = 2;
};

Bytes two_rule_base() { return ContainerBuilder().add(signature_rule(101)).add(signature_rule(102)).build(); }

// What a snapshot holds of one access rule.
struct RuleSeen {
  uint32_t result;
  uint32_t action;
  // The field is -1 when PktSignatures_RuleActions finds a zero-length block.
  int actions_flags;  // -1 without a RuleActions block
  friend bool operator==(const RuleSeen&, const RuleSeen&) = default;
};

NTSTATUS collect_rule(const UCHAR* record, PVOID context) {
  UCHAR* actions = nullptr;
  ULONG length = 0;
  EXPECT_TRUE(PktSignatures_RuleActions(record, &actions, &length));
  static_cast<std::vector<RuleSeen>*>(context)->push_back({read_le32(record + kAccessRuleResultOffset),
                                                           read_le32(record + kAccessRuleActionOffset),
                                                           length != 0 ? int{actions[kRuleActionsFlagsOffset]} : -1});
  return STATUS_SUCCESS;
}

// A base reference of the test's own.
class HeldBase {
 public:
  // Holds its own reference to whatever base is current when the object is made. Comparing two of
  // these shows whether a reload replaced the base.
  HeldBase() : base_(PktSignatures_GetCurrent()) {}
  ~HeldBase() { obj_release(base_); }
  HeldBase(const HeldBase&) = delete;
  HeldBase& operator=(const HeldBase&) = delete;
  const PktSignatures* get() const { return base_; }
  const PktSignatures* operator->() const { return base_; }

 private:
  PktSignatures* base_;
};

class PktSignaturesTest : public corbel_testing::CorbelTest {
 protected:
  // A value name of the shape the service writes, a braced GUID; `kind` keeps the bases apart.
  static std::string value_name(uint32_t kind, uint32_t generation) {
    char name[64];
    // Each call gets a new generation, so every publish writes a new value name and the pointer
    // always changes.
    std::snprintf(name, sizeof name, "{%08u-0000-0000-0000-%012u}", kind, generation);
    return name;
  }

  // What Corbel's start logged is forgotten.
  void SetUp() override {
    CorbelTest::SetUp();
    clear_debug_lines();
  }

  void TearDown() override {
    km::control::reset_pool_failures();
    CorbelTest::TearDown();
  }

  // The base under a new value name, "USN-PKTSIG" moved to it.
  void publish_base(const Bytes& blob) {
    // A new value name per publish makes an enabled reload load the blob, rather than keep the
    // base because the pointer is unchanged.
    const std::string name = value_name(1, base_generation_++);
    ASSERT_EQ(platform::registry().put_binary(kCorbelParametersKeyUtf8, name, blob), platform::RegStatus::Ok);
    ASSERT_EQ(platform::registry().put_sz(kCorbelParametersKeyUtf8, "USN-PKTSIG", name), platform::RegStatus::Ok);
  }

  // A configuration with the switches and `rules`, published as "USN" and refreshed.
  NTSTATUS refresh(const Switches& switches, const std::vector<AccessRuleRecord>& rules = {}) {
    ContainerBuilder container;
    container.add(ConfigInformationRecord())
        .add(CurrentServerPolicyRecord().IDSConfig(IDSConfigRecord()
                                                       .signature_intrusion_detection_on(switches.signature_detection)
                                                       .packet_signatures_on(switches.packet_signatures)
                                                       .packet_signature_actions(switches.actions)));
    for (const AccessRuleRecord& rule : rules) container.add(rule);
    const std::string name = value_name(2, config_generation_++);
    EXPECT_EQ(platform::registry().put_binary(kCorbelParametersKeyUtf8, name, container.build()),
              platform::RegStatus::Ok);
    EXPECT_EQ(platform::registry().put_sz(kCorbelParametersKeyUtf8, "USN", name), platform::RegStatus::Ok);
    // Config_Refresh runs the load-finished step, which reloads the base according to the
    // IDSConfig switches and hands its rules over.
    return Config_Refresh();
  }

  struct Snapshot {
    std::vector<RuleSeen> rules;
    uint32_t pkt_rule_count;
    uint32_t pkt_base_word;
  };

  // Reads the active snapshot's rules in evaluation order, together with the two fields the
  // hand-over writes.
  static Snapshot active() {
    Snapshot seen = {};
    AuthModCfg* cfg = nullptr;
    EXPECT_EQ(Config_Get_Active_Cfg(&cfg), STATUS_SUCCESS);
    EXPECT_EQ(Config_AccessRule_ForEach(cfg, collect_rule, &seen.rules), STATUS_SUCCESS);
    seen.pkt_rule_count = cfg->pkt_signature_rule_count;
    seen.pkt_base_word = cfg->pkt_signature_base_word;
    Config_Release_Cfg(&cfg);
    return seen;
  }

  static std::vector<uint32_t> results(const Snapshot& snapshot) {
    std::vector<uint32_t> found;
    for (const RuleSeen& rule : snapshot.rules) found.push_back(rule.result);
    return found;
  }

  uint32_t base_generation_ = 0;
  uint32_t config_generation_ = 0;
};

// ---- Start-up and disabled reloads

TEST_F(PktSignaturesTest, StartUpMakesAnEmptyBase) {
  HeldBase base;
  ASSERT_NE(base.get(), nullptr);
  EXPECT_EQ(base->rule_count, 0u);
  EXPECT_EQ(base->signature_total, 0u);
  // A base made while disabled has no blob and an empty name.
  EXPECT_EQ(base->blob, nullptr);
  EXPECT_EQ(base->name.Length, 0u);
}

TEST_F(PktSignaturesTest, DisabledReloadOverAnEmptyBaseChangesNothing) {
  HeldBase before;
  ASSERT_EQ(PktSignatures_Reload(FALSE), STATUS_SUCCESS);
  HeldBase after;
  // The base is already empty, so no new base is made and the same object stays current.
  EXPECT_EQ(after.get(), before.get());
}

TEST_F(PktSignaturesTest, DisabledReloadOverALoadedBaseEmptiesIt) {
  publish_base(two_rule_base());
  ASSERT_EQ(PktSignatures_Reload(TRUE), STATUS_SUCCESS);
  {
    HeldBase loaded;
    EXPECT_EQ(loaded->rule_count, 2u);
  }
  ASSERT_EQ(PktSignatures_Reload(FALSE), STATUS_SUCCESS);
  HeldBase emptied;
  EXPECT_EQ(emptied->rule_count, 0u);
  // The base that replaces it has an empty name. A later enabled reload therefore reads the blob
  // again, even if the pointer has not changed.
  EXPECT_EQ(emptied->name.Length, 0u);
}

TEST_F(PktSignaturesTest, LateCleanupLeavesNoBase) {
  unload_corbel();
  // The fixture's leak check after the unload holds the rest: no base, array or blob is left.
  EXPECT_TRUE(km::control::describe_pool_leaks().empty()) << km::control::describe_pool_leaks();
}

// ---- Enabled reloads

TEST_F(PktSignaturesTest, EnabledReloadTakesTheRulesInBlobOrderAndMarksThem) {
  publish_base(two_rule_base());
  ASSERT_EQ(PktSignatures_Reload(TRUE), STATUS_SUCCESS);
  HeldBase base;
  ASSERT_EQ(base->rule_count, 2u);
  // Records are listed in blob order, so index n holds the n-th rule's result.
  const uint32_t expected_results[] = {101, 102};
  for (ULONG64 n = 0; n < base->rule_count; ++n) {
    const UCHAR* record = base->rules[n];
    EXPECT_EQ(read_le32(record + kAccessRuleResultOffset), expected_results[n]);
    UCHAR* actions = nullptr;
    ULONG length = 0;
    ASSERT_TRUE(PktSignatures_RuleActions(record, &actions, &length));
    EXPECT_EQ(actions[kRuleActionsFlagsOffset] & kRuleActionsFlagPktSignature, kRuleActionsFlagPktSignature);
  }
  // The base remembers the value name it was read from. This is what lets an unchanged pointer
  // keep the base.
  EXPECT_NE(base->name.Length, 0u);
}

TEST_F(PktSignaturesTest, UnchangedPointerKeepsTheBase) {
  publish_base(two_rule_base());
  ASSERT_EQ(PktSignatures_Reload(TRUE), STATUS_SUCCESS);
  HeldBase first;
  ASSERT_EQ(PktSignatures_Reload(TRUE), STATUS_SUCCESS);
  HeldBase second;
  // Same pointer value, same base object. The second publish changes the name, so the third reload
  // makes a new base even though the bytes are identical.
  EXPECT_EQ(second.get(), first.get());
  publish_base(two_rule_base());
  ASSERT_EQ(PktSignatures_Reload(TRUE), STATUS_SUCCESS);
  HeldBase third;
  EXPECT_NE(third.get(), first.get());
}

TEST_F(PktSignaturesTest, MissingPointerFailsAndKeepsTheBase) {
  HeldBase before;
  // No "USN-PKTSIG" value has been written. The registry status (0xC0000034 is
  // STATUS_OBJECT_NAME_NOT_FOUND) is returned and logged, and the start-up base stays.
  EXPECT_EQ(PktSignatures_Reload(TRUE), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(count_lines("Config_ReadConfigValueFromRegistry failed: 0xC0000034"), 1u);
  EXPECT_EQ(count_lines("PktSignatures_Reload failed: 0xC0000034"), 1u);
  HeldBase after;
  EXPECT_EQ(after.get(), before.get());
}

struct SummaryCase {
  const char* name;
  // Each record holds a list of items. pkt_signature_item writes count into an item of the given
  // length.
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> records;  // per record: {length, count} per item
  uint64_t total;
};

class PktSignatureSummaryTest : public PktSignaturesTest, public testing::WithParamInterface<SummaryCase> {};

TEST_P(PktSignatureSummaryTest, AddsTheCountsOfLongEnoughItems) {
  ContainerBuilder container;
  for (const auto& record : GetParam().records) {
    std::vector<Bytes> items;
    for (const auto& [length, count] : record) items.push_back(pkt_signature_item(count, length));
    container.add(PktSignatureSummaryRecord().items(items));
  }
  publish_base(container.build());
  ASSERT_EQ(PktSignatures_Reload(TRUE), STATUS_SUCCESS);
  HeldBase base;
  EXPECT_EQ(base->signature_total, GetParam().total);
  EXPECT_EQ(base->rule_count, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Items, PktSignatureSummaryTest,
    testing::Values(SummaryCase{"Lengths36And40", {{{36, 5}, {40, 7}}}, 7}, SummaryCase{"Exactly37", {{{37, 3}}}, 3},
                    SummaryCase{"NoItems", {{}}, 0}, SummaryCase{"NoRecords", {}, 0},
                    SummaryCase{"TwoRecords", {{{37, 1}, {37, 2}}, {{50, 0xFFFFFFFF}}}, 0x100000002ull}),
    [](const testing::TestParamInfo<SummaryCase>& param) { return std::string(param.param.name); });

// ---- Refused blobs

struct RefusalCase {
  const char* name;
  Bytes blob;
  const char* error_line;
};

class PktSignatureRefusalTest : public PktSignaturesTest, public testing::WithParamInterface<RefusalCase> {};

// A refused blob turns the reload into STATUS_UNSUCCESSFUL. The half-built base is dropped, and
// the earlier base stays current.
TEST_P(PktSignatureRefusalTest, KeepsTheCurrentBase) {
  publish_base(two_rule_base());
  ASSERT_EQ(PktSignatures_Reload(TRUE), STATUS_SUCCESS);
  HeldBase before;
  clear_debug_lines();
  publish_base(GetParam().blob);
  EXPECT_EQ(PktSignatures_Reload(TRUE), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(count_lines(GetParam().error_line), 1u);
  // Each refusal logs three lines: the record error, the deserialisation failure and the reload
  // failure.
  EXPECT_EQ(count_lines("DeserializeAuthModConfiguration failed: 0xC0000001"), 1u);
  EXPECT_EQ(count_lines("PktSignatures_Reload failed: 0xC0000001"), 1u);
  HeldBase after;
  EXPECT_EQ(after.get(), before.get());
}

INSTANTIATE_TEST_SUITE_P(
    Blobs, PktSignatureRefusalTest,
    testing::Values(
        RefusalCase{"RuleWithoutRuleActions",
                    ContainerBuilder().add(signature_rule(1)).add(AccessRuleRecord().directions({1})).build(),
                    "Pkt signatures deserialization error info: 11 {1-2}"},
        RefusalCase{"RuleActionsOfLengthZeroFirst",
                    ContainerBuilder().add(AccessRuleRecord()).add(signature_rule(1)).build(),
                    "Pkt signatures deserialization error info: 11 {0-2}"},
        RefusalCase{"BrokenRuleActions",
                    ContainerBuilder()
                        .add(sd87_testing::with_broken_nested(AccessRuleRecord(), ACCESS_RULE_RULE_ACTIONS_REF,
                                                              RuleActionsRecord(), RecordFault::ReferenceBeyondEnd))
                        .build(),
                    "Pkt signatures deserialization error info: 11 {0-2}"},
        RefusalCase{"BrokenRule",
                    ContainerBuilder()
                        .add(AccessRuleRecord::kType, broken(signature_rule(1), RecordFault::BelowMinimumSize))
                        .build(),
                    "Pkt signatures deserialization error info: 11 {0-2}"},
        RefusalCase{"BrokenSummary",
                    ContainerBuilder()
                        .add(PktSignatureSummaryRecord::kType,
                             broken(PktSignatureSummaryRecord().items({pkt_signature_item(1)}),
                                    RecordFault::ArrayElementBeyondEnd))
                        .build(),
                    "Pkt signatures deserialization error info: 11 {0-64}"},
        RefusalCase{"OtherType", ContainerBuilder().add(signature_rule(1)).add(3, Bytes(8)).build(),
                    "Pkt signatures deserialization error info: 11 {1-3}"},
        RefusalCase{"BadChecksum",
                    broken(ContainerBuilder().add(signature_rule(1)), sd87_testing::ContainerFault::BadChecksum),
                    "Pkt signatures deserialization error info: 3 {0-0}"}),
    [](const testing::TestParamInfo<RefusalCase>& param) { return std::string(param.param.name); });

TEST_F(PktSignaturesTest, FailedArrayGrowthRefusesTheBlob) {
  HeldBase before;
  publish_base(two_rule_base());
  // The first rule-array growth fails. append_rule returns its status, the record is refused, and
  // so is the blob, even though every record's layout is sound.
  km::control::fail_nth_allocation(km::pool_tag("tbap"), 1);
  EXPECT_EQ(PktSignatures_Reload(TRUE), STATUS_UNSUCCESSFUL);
  HeldBase after;
  EXPECT_EQ(after.get(), before.get());
}

TEST_F(PktSignaturesTest, ArrayGrowsPastItsFirstCapacity) {
  ContainerBuilder container;
  // Growth goes needed + 20 + needed/3. The capacity becomes 21 at the first rule, 49 at the 22nd
  // (22+20+7) and 86 at the 50th (50+20+16), so three growths keep all 50 rules in order.
  for (uint32_t n = 0; n < 50; ++n) container.add(signature_rule(n));
  publish_base(container.build());
  ASSERT_EQ(PktSignatures_Reload(TRUE), STATUS_SUCCESS);
  HeldBase base;
  ASSERT_EQ(base->rule_count, 50u);
  EXPECT_GE(base->rule_capacity, 50u);
  for (uint32_t n = 0; n < 50; ++n) EXPECT_EQ(read_le32(base->rules[n] + kAccessRuleResultOffset), n);
}

// ---- Where a reload is refused outright

TEST_F(PktSignaturesTest, SafeModeTurnsTheReloadOff) {
  publish_base(two_rule_base());
  km::control::set_safe_boot_mode(1);
  HeldBase before;
  // Safe mode makes the reload succeed with nothing done, so the current base stays even though a
  // blob is published.
  EXPECT_EQ(PktSignatures_Reload(TRUE), STATUS_SUCCESS);
  EXPECT_EQ(count_lines("We are in safe mode => all rules are turned off"), 1u);
  HeldBase after;
  EXPECT_EQ(after.get(), before.get());
  km::control::set_safe_boot_mode(0);
}

TEST_F(PktSignaturesTest, AbovePassiveLevelIsRefused) {
  KIRQL old_irql = PASSIVE_LEVEL;
  KeRaiseIrql(DISPATCH_LEVEL, &old_irql);
  // The level check comes before anything else, so even a disabled reload is refused at
  // DISPATCH_LEVEL.
  const NTSTATUS status = PktSignatures_Reload(FALSE);
  KeLowerIrql(old_irql);
  EXPECT_EQ(status, STATUS_INVALID_LEVEL);
}

// ---- The configuration step

struct SwitchCase {
  const char* name;
  Switches switches;
  bool enabled;
};

class PktSignatureSwitchTest : public PktSignaturesTest, public testing::WithParamInterface<SwitchCase> {};

TEST_P(PktSignatureSwitchTest, TakesTheRulesOnlyWhenAllThreeBitsSayso) {
  publish_base(two_rule_base());
  ASSERT_EQ(refresh(GetParam().switches), STATUS_SUCCESS);
  const Snapshot snapshot = active();
  if (GetParam().enabled) {
    EXPECT_EQ(results(snapshot), (std::vector<uint32_t>{101, 102}));
    EXPECT_EQ(snapshot.pkt_rule_count, 2u);
  } else {
    EXPECT_TRUE(snapshot.rules.empty());
    EXPECT_EQ(snapshot.pkt_rule_count, 0u);
    HeldBase base;  // a disabled load leaves an empty base
    EXPECT_EQ(base->rule_count, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Switches, PktSignatureSwitchTest,
                         testing::Values(SwitchCase{"AllOnBlockBit1", {true, true, 2}, true},
                                         SwitchCase{"AllOnBlockBit2", {true, true, 4}, true},
                                         SwitchCase{"AllOnBothBlockBits", {true, true, 6}, true},
                                         SwitchCase{"AuditOnly", {true, true, 1}, false},
                                         SwitchCase{"NoActions", {true, true, 0}, false},
                                         SwitchCase{"NoSignatureDetection", {false, true, 2}, false},
                                         SwitchCase{"PacketSignaturesOff", {true, false, 2}, false}),
                         [](const testing::TestParamInfo<SwitchCase>& param) { return std::string(param.param.name); });

struct ActionCase {
  uint32_t actions;
  int report;
};

class PktSignatureActionTest : public PktSignaturesTest, public testing::WithParamInterface<ActionCase> {};

TEST_P(PktSignatureActionTest, ActionWordSetsVerdictAndReport) {
  publish_base(two_rule_base());
  ASSERT_EQ(refresh({true, true, GetParam().actions}), STATUS_SUCCESS);
  const int flags = kRuleActionsFlagPktSignature | GetParam().report;
  // Enabled snapshots always have a block bit set, so the action is always 2 (block). The report
  // flag is the word's bit 0. For example, a word of 5 sets block and report, and 0xFFFFFFFE sets
  // block without report.
  EXPECT_EQ(active().rules, (std::vector<RuleSeen>{{101, 2, flags}, {102, 2, flags}}));
}

INSTANTIATE_TEST_SUITE_P(Words, PktSignatureActionTest,
                         testing::Values(ActionCase{2, 0}, ActionCase{3, 1}, ActionCase{4, 0}, ActionCase{5, 1},
                                         ActionCase{7, 1}, ActionCase{0xFFFFFFFE, 0}));

TEST_F(PktSignaturesTest, ReportBitFollowsEachLoad) {
  publish_base(two_rule_base());
  ASSERT_EQ(refresh({true, true, 3}), STATUS_SUCCESS);
  // The same base serves both loads, because the pointer is unchanged. The second load clears the
  // report bit that the first wrote into its records, instead of leaving it set.
  ASSERT_EQ(refresh({true, true, 2}), STATUS_SUCCESS);
  EXPECT_EQ(active().rules[0].actions_flags, kRuleActionsFlagPktSignature);
}

struct PlacementCase {
  const char* name;
  std::vector<uint32_t> classes;  // of configuration rules 1, 2, ...
  std::vector<uint32_t> order;    // results in evaluation order
};

class PktSignaturePlacementTest : public PktSignaturesTest, public testing::WithParamInterface<PlacementCase> {};

TEST_P(PktSignaturePlacementTest, RulesGoBeforeTheFirstClassZeroRule) {
  publish_base(two_rule_base());
  std::vector<AccessRuleRecord> rules;
  for (size_t n = 0; n < GetParam().classes.size(); ++n) {
    rules.push_back(config_rule(static_cast<uint32_t>(n + 1), GetParam().classes[n]));
  }
  ASSERT_EQ(refresh({}, rules), STATUS_SUCCESS);
  EXPECT_EQ(results(active()), GetParam().order);
}

INSTANTIATE_TEST_SUITE_P(Classes, PktSignaturePlacementTest,
                         testing::Values(PlacementCase{"NoConfigurationRules", {}, {101, 102}},
                                         PlacementCase{"NoClassZero", {1, 1}, {1, 2, 101, 102}},
                                         PlacementCase{"FirstIsClassZero", {0, 1}, {101, 102, 1, 2}},
                                         PlacementCase{"ClassZeroInTheMiddle", {1, 0, 0}, {1, 101, 102, 2, 3}},
                                         PlacementCase{"OtherClassesAreNotZero", {2, 5, 0}, {1, 2, 101, 102, 3}}),
                         [](const testing::TestParamInfo<PlacementCase>& param) {
                           return std::string(param.param.name);
                         });

TEST_F(PktSignaturesTest, SnapshotRecordsCountAndBaseWord) {
  publish_base(ContainerBuilder()
                   .add(signature_rule(101))
                   .add(PktSignatureSummaryRecord().items({pkt_signature_item(9), pkt_signature_item(4)}))
                   .build());
  ASSERT_EQ(refresh({}), STATUS_SUCCESS);
  const Snapshot snapshot = active();
  EXPECT_EQ(snapshot.pkt_rule_count, 1u);
  EXPECT_EQ(snapshot.pkt_base_word, 13u);
}

TEST_F(PktSignaturesTest, RefusedBaseLeavesTheLoadGoingWithTheCurrentOne) {
  publish_base(two_rule_base());
  ASSERT_EQ(refresh({}), STATUS_SUCCESS);
  // This rule has no RuleActions block, so the new blob is refused. The load goes on and hands
  // over the earlier base's rules, ahead of class-0 rule 1.
  publish_base(ContainerBuilder().add(AccessRuleRecord()).build());
  clear_debug_lines();
  ASSERT_EQ(refresh({}, {config_rule(1, 0)}), STATUS_SUCCESS);
  EXPECT_EQ(count_lines("PktSignatures_Reload failed: 0xC0000001"), 1u);
  EXPECT_EQ(results(active()), (std::vector<uint32_t>{101, 102, 1}));
}

TEST_F(PktSignaturesTest, MissingBaseLeavesTheLoadGoing) {
  // With no pointer value there is no base to hand over. The reload failure is logged, but the
  // refresh still succeeds with only the configuration's rules.
  ASSERT_EQ(refresh({}, {config_rule(1, 1)}), STATUS_SUCCESS);
  EXPECT_EQ(count_lines("PktSignatures_Reload failed: 0xC0000034"), 1u);
  const Snapshot snapshot = active();
  EXPECT_EQ(results(snapshot), (std::vector<uint32_t>{1}));
  EXPECT_EQ(snapshot.pkt_rule_count, 0u);
}

TEST_F(PktSignaturesTest, FailedInsertionFailsTheLoad) {
  // Signature detection is off here, so this load empties the base, and its snapshot holds only
  // configuration rule 1.
  ASSERT_EQ(refresh({false, true, 2}, {config_rule(1, 1)}), STATUS_SUCCESS);
  // The base takes the record (its layout is sound); building the rule from it fails.
  publish_base(ContainerBuilder().add(signature_rule(101).expression_bytes(Bytes{0xFF, 0xFF, 0xFF})).build());
  EXPECT_FALSE(NT_SUCCESS(refresh({}, {config_rule(2, 1)})));
  // The failed refresh leaves the earlier snapshot active: rule 1, not rule 2.
  EXPECT_EQ(results(active()), (std::vector<uint32_t>{1}));
}

// The snapshots keep copies of the rules: a base replaced or emptied leaves them whole, and every
// reference the loads took goes back (the fixture's leak check after unload).
TEST_F(PktSignaturesTest, SnapshotsOutliveTheirBase) {
  publish_base(two_rule_base());
  ASSERT_EQ(refresh({}), STATUS_SUCCESS);
  // The held snapshot must keep rules 101 and 102 after five replacements and five disabled loads.
  // Its rules are copies, not pointers into the base.
  AuthModCfg* held = nullptr;
  ASSERT_EQ(Config_Get_Active_Cfg(&held), STATUS_SUCCESS);
  for (uint32_t round = 0; round < 5; ++round) {
    publish_base(ContainerBuilder().add(signature_rule(200 + round)).build());
    ASSERT_EQ(refresh({}), STATUS_SUCCESS);
    ASSERT_EQ(refresh({false, true, 2}), STATUS_SUCCESS);
  }
  std::vector<RuleSeen> seen;
  EXPECT_EQ(Config_AccessRule_ForEach(held, collect_rule, &seen), STATUS_SUCCESS);
  Config_Release_Cfg(&held);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].result, 101u);
}

// ---- The fuzz target's seeds

TEST_F(PktSignaturesTest, SamplesLoad) {
  for (const auto& [name, blob] : sd87_testing::sample_pkt_signature_bases()) {
    publish_base(blob);
    // Each sample blob must be accepted by the loader.
    EXPECT_EQ(PktSignatures_Reload(TRUE), STATUS_SUCCESS) << name;
  }
}

TEST(PktSignatureSeedsTest, SeedsAreTheSamples) {
  // The seed files for the fuzz target must match the sample bases. The environment variable name
  // is passed on to the check.
  testing_support::expect_seeds_are_samples(PKT_SIGNATURE_SEED_DIR, ".blob", "NP_UPDATE_PKT_SIGNATURE_SEEDS",
                                            sd87_testing::sample_pkt_signature_bases());
}

}  // namespace
