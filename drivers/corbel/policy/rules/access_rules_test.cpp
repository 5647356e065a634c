// Access rules: the flags and snapshot bits a record gives, the run-time fields of the rule, the
// index a load builds, the insertion point of later batches, the walk over the rules, and loads
// that fail (the previous snapshot stays) or end (nothing is left behind).

#include "policy/rules/access_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/registry.h"
#include "common/bytes.h"
#include "common/memory.h"
#include "common/objects.h"
#include "km/control/pool.h"
#include "km/status.h"
#include "rules_test_support.h"
#include "sd87/access_rule_writer.h"
#include "testing/corbel/corbel_fixture.h"
#include "testing/corbel/held_cfg.h"
#include "testing/sd87/faults.h"
#include "testing/sd87/net_addr.h"
#include "testing/sd87/samples.h"
#include "testing/support/fuzz_seeds.h"

namespace {

using sd87::writer::AccessRuleRecord;
using sd87::writer::Bytes;
using sd87::writer::ConfigInformationRecord;
using sd87::writer::ContainerBuilder;
using sd87::writer::Identifier;
using sd87::writer::RuleActionsRecord;
using sd87_testing::ConditionBuilder;
using sd87_testing::RecordFault;
using sd87_testing::with_broken_nested;

// Pool tags the tests count and fail allocations by: the failed-load cases show kRuleTag covering
// the new snapshot's piece, each rule object and each group's entry array, while kGroupTag covers
// the groups.
constexpr ULONG kRuleTag = km::pool_tag("tAar");
constexpr ULONG kGroupTag = km::pool_tag("tAag");

// Rules are told apart by their group identifier.
AccessRuleRecord rule(uint32_t tag) { return AccessRuleRecord().group_id(tag); }

// Reads the group identifier little-endian from the rule's own copy of its record, so a rule is
// identified by the bytes it holds, not by the caller's buffer.
ULONG tag_of(const AccessRule* rule) { return read_le32(AccessRule_Record(rule) + kAccessRuleGroupIdOffset); }

// Walks the part's rule list from the first link back round to the head, so the vector gives the
// snapshot's evaluation order; each link is the rule's snapshot_link, which CONTAINING_RECORD
// turns back into the rule.
std::vector<ULONG> rule_order(const AccessRulesPart* part) {
  std::vector<ULONG> tags;
  for (PLIST_ENTRY link = part->rules.Flink; link != &part->rules; link = link->Flink) {
    tags.push_back(tag_of(CONTAINING_RECORD(link, AccessRule, snapshot_link)));
  }
  return tags;
}

// Same walk over the part's group list, giving the groups in the order the list holds them.
std::vector<const AccessRuleGroup*> groups_of(const AccessRulesPart* part) {
  std::vector<const AccessRuleGroup*> groups;
  for (PLIST_ENTRY link = part->groups.Flink; link != &part->groups; link = link->Flink) {
    groups.push_back(CONTAINING_RECORD(link, AccessRuleGroup, snapshot_link));
  }
  return groups;
}

// The tags of a group's entries, in order.
std::vector<ULONG> entry_tags(const AccessRuleGroup* group) {
  std::vector<ULONG> tags;
  // Reads entries[0] to entries[entry_count - 1]; an empty group gives an empty vector.
  for (ULONG64 n = 0; n < group->entry_count; ++n) tags.push_back(tag_of(group->entries[n].rule));
  return tags;
}

// Counts the non-null slots of the direct index; the tests address a slot as (service id - 1) * 4
// + kind, and services the index does not cover leave every slot empty.
size_t index_slots_used(const AccessRulesPart* part) {
  return static_cast<size_t>(std::count_if(std::begin(part->index), std::end(part->index),
                                           [](const AccessRuleGroup* group) { return group != nullptr; }));
}

// Registers the name, or finds it if it is already known, and returns its entry; on failure the
// expectation fails and the result is null.
ServiceIdEntry* service(const char16_t* name) {
  ServiceIdEntry* entry = nullptr;
  EXPECT_EQ(Config_RegisterDicServiceID(name, &entry), STATUS_SUCCESS);
  return entry;
}

// Drops one reference, so a RulePtr gives back the creator's reference when it goes out of scope.
struct RuleRelease {
  void operator()(AccessRule* rule) const { obj_release(rule); }
};
using RulePtr = std::unique_ptr<AccessRule, RuleRelease>;

// A snapshot of the test's own that holds only this module's piece, for the loading routines
// called as the store and the packet-signature step call them.
class ScratchCfg {
 public:
  // Builds the module's piece through its own create hook and puts it in slot 0 as the only part;
  // the snapshot is never published, so loads act on it alone.
  ScratchCfg() {
    EXPECT_EQ(kAccessRulesPart.create_part(&cfg_, &cfg_.parts[0].part), STATUS_SUCCESS);
    cfg_.parts[0].hooks = &kAccessRulesPart;
    cfg_.part_count = 1;
  }
  // Hands the piece back to the module's destroy hook, with the same snapshot it was made for.
  ~ScratchCfg() { kAccessRulesPart.destroy_part(&cfg_, cfg_.parts[0].part); }
  ScratchCfg(const ScratchCfg&) = delete;
  ScratchCfg& operator=(const ScratchCfg&) = delete;

  AuthModCfg* get() { return &cfg_; }
  AccessRulesPart* part() { return AccessRules_Part(&cfg_); }

  // Turns the built records into the array of pointers the loader takes; before is the record
  // pointer of an already listed rule to insert ahead of, and null puts the batch at the end (see
  // the batch cases). The pointers only need to live for the call, since each rule copies its
  // record.
  NTSTATUS load(const std::vector<Bytes>& records, const UCHAR* before = nullptr) {
    std::vector<const UCHAR*> pointers;
    for (const Bytes& record : records) pointers.push_back(record.data());
    return Config_AccessRule_Load(&cfg_, pointers.size(), pointers.data(), before);
  }

 private:
  // Zero-initialised, so slots and counts start empty before the constructor fills slot 0.
  AuthModCfg cfg_{};
};

// The active snapshot, held by the test, with its access rules' part.
class ActiveCfg : public corbel_testing::HeldCfg {
 public:
  // Reads the access rules' piece of the snapshot this holder keeps alive.
  AccessRulesPart* part() const { return AccessRules_Part(get()); }
};

class AccessRulesTest : public rules_testing::PublishingTest {
 protected:
  // Starts each test with an empty debug log, so logged() only sees this test's lines.
  void SetUp() override {
    PublishingTest::SetUp();
    clear_debug_lines();
  }
  void TearDown() override {
    // Lifts any injected allocation failure, so it cannot reach the next test or the fixture's own
    // teardown.
    km::control::reset_pool_failures();
    PublishingTest::TearDown();
  }

  // The built payload dies on return; this is fine because the rule keeps its own copy. A failed
  // creation fails the expectation and yields an empty RulePtr, and the caller's snapshot bits, if
  // asked for, are the ones the rule added to zero.
  RulePtr create(const AccessRuleRecord& record, ULONG* snapshot_bits = nullptr) {
    const Bytes payload = record.build();
    AccessRule* made = nullptr;
    ULONG bits = 0;
    EXPECT_EQ(AccessRule_CreateFromRecord(payload.data(), &made, &bits), STATUS_SUCCESS);
    if (snapshot_bits != nullptr) *snapshot_bits = bits;
    return RulePtr(made);
  }

  // A substring match over every line, so a case can name just the tail of an error message.
  bool logged(const std::string& text) const {
    for (const std::string& line : debug_lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

// ---- Flags

struct FlagCase {
  std::string why;
  AccessRuleRecord record;
  // The flags expected in the rule object itself.
  ULONG flags;
  // The bits the rule is expected to add to the caller's snapshot bits.
  ULONG snapshot_bits;
};

// Every rule adds the access-rules bit; a rule whose record has no object name also gets
// kNoObjects, which is why the object-name cases expect 0 or other name flags without it.
constexpr ULONG kPlainBits = AUTHMODCFG_FLAG_ACCESS_RULES;
constexpr ULONG kNoObjects = ACCESS_RULE_OBJECT_NAME_EMPTY;

std::vector<FlagCase> flag_cases() {
  // A single identifier and a binary SID used as is; the SID cases only care that the lists are
  // present.
  const Identifier one{1};
  const Bytes sid{1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  // The cases show that a field too short to hold one item counts as absent (five schedule bytes,
  // a lone terminator), that subject condition 2 and a level mode without bit 0 add nothing, and
  // that ANY is set only when some alternative is made of '*' alone, never for an empty
  // alternative.
  return {
      {"no condition", AccessRuleRecord(), kNoObjects, kPlainBits},
      {"a schedule window", AccessRuleRecord().schedule({{0, 8, 0, 17, 30}}), kNoObjects | ACCESS_RULE_SCHEDULE,
       kPlainBits | AUTHMODCFG_FLAG_INTRUSION_DETECTION},
      {"five schedule bytes are no schedule", AccessRuleRecord().schedule_bytes(Bytes(5)), kNoObjects, kPlainBits},
      {"an application include pattern", AccessRuleRecord().application_include({u"*\\app.exe"}),
       kNoObjects | ACCESS_RULE_APPLICATIONS, kPlainBits | AUTHMODCFG_FLAG_SIGNATURE_DETECTION},
      {"an application exclude pattern", AccessRuleRecord().application_exclude({u"*"}),
       kNoObjects | ACCESS_RULE_APPLICATIONS, kPlainBits | AUTHMODCFG_FLAG_SIGNATURE_DETECTION},
      {"application mode 0", AccessRuleRecord().application_mode(0), kNoObjects | ACCESS_RULE_APPLICATIONS,
       kPlainBits | AUTHMODCFG_FLAG_SIGNATURE_DETECTION},
      {"application mode 3", AccessRuleRecord().application_mode(3), kNoObjects | ACCESS_RULE_APPLICATIONS,
       kPlainBits | AUTHMODCFG_FLAG_SIGNATURE_DETECTION},
      {"connection mode 0", AccessRuleRecord().connection_mode(0), kNoObjects | ACCESS_RULE_CONNECTION_LISTS,
       kPlainBits | AUTHMODCFG_FLAG_CONNECTION_IDS},
      {"a connection include list", AccessRuleRecord().connection_include({one}),
       kNoObjects | ACCESS_RULE_CONNECTION_LISTS, kPlainBits | AUTHMODCFG_FLAG_CONNECTION_IDS},
      {"a connection exclude list", AccessRuleRecord().connection_exclude({one}),
       kNoObjects | ACCESS_RULE_CONNECTION_LISTS, kPlainBits | AUTHMODCFG_FLAG_CONNECTION_IDS},
      {"15 bytes of connection list are no identifier",
       [] {
         // A raw 15-byte connection include list, one byte short of the 16 bytes an identifier
         // takes (identifiers sit 16 bytes apart in the sorted array below), so the record carries
         // no connection list.
         AccessRuleRecord record;
         record.blob(kAccessRuleConnectionIncludeRef, Bytes(15));
         return record;
       }(),
       kNoObjects, kPlainBits},
      {"a filter expression", AccessRuleRecord().expression("(eq (var 5) (i32 6))"),
       kNoObjects | ACCESS_RULE_EXPRESSION, kPlainBits | AUTHMODCFG_FLAG_SIGNATURE_DETECTION},
      {"payload patterns", AccessRuleRecord().payload_patterns({sd87::writer::text_pattern_item("GET")}),
       kNoObjects | ACCESS_RULE_PAYLOAD_PATTERNS, kPlainBits},
      {"subject condition 1", AccessRuleRecord().subject_condition(1),
       kNoObjects | ACCESS_RULE_SUBJECT | ACCESS_RULE_POLICY_MODES, kPlainBits},
      {"subject condition 2 is none", AccessRuleRecord().subject_condition(2), kNoObjects, kPlainBits},
      {"user-name patterns", AccessRuleRecord().user_names(u"alice;bob"), kNoObjects | ACCESS_RULE_USER_NAMES,
       kPlainBits},
      {"a lone terminator is no user-name pattern", AccessRuleRecord().user_names(u""), kNoObjects, kPlainBits},
      {"subject identifiers", AccessRuleRecord().subject_identifiers({one}),
       kNoObjects | ACCESS_RULE_SUBJECT_IDENTIFIERS, kPlainBits},
      {"an EtherType", AccessRuleRecord().ether_type(0x0800), kNoObjects | ACCESS_RULE_ETHER_TYPE, kPlainBits},
      {"user SIDs", AccessRuleRecord().user_sids({sid}), kNoObjects | ACCESS_RULE_USER_SIDS, kPlainBits},
      {"process SIDs", AccessRuleRecord().process_sids({sid, sid}), kNoObjects | ACCESS_RULE_PROCESS_SIDS, kPlainBits},
      {"level mode bit 0", AccessRuleRecord().level_mode(0x3), kNoObjects | ACCESS_RULE_LEVEL, kPlainBits},
      {"level mode without bit 0", AccessRuleRecord().level_mode(0x1E), kNoObjects, kPlainBits},
      // Object names.
      {"a plain object name", AccessRuleRecord().object_names(u"C$"), 0, kPlainBits},
      {"an unterminated object name", AccessRuleRecord().object_names(u"C$", false), 0, kPlainBits},
      {"a lone terminator is no object name", AccessRuleRecord().object_names(u""), kNoObjects, kPlainBits},
      {"\"*\"", AccessRuleRecord().object_names(u"*"), ACCESS_RULE_OBJECT_NAME_ANY | ACCESS_RULE_OBJECT_NAME_WILDCARDS,
       kPlainBits},
      {"\"***\"", AccessRuleRecord().object_names(u"***"),
       ACCESS_RULE_OBJECT_NAME_ANY | ACCESS_RULE_OBJECT_NAME_WILDCARDS, kPlainBits},
      {"\"a*\"", AccessRuleRecord().object_names(u"a*"), ACCESS_RULE_OBJECT_NAME_WILDCARDS, kPlainBits},
      {"\"a?c\"", AccessRuleRecord().object_names(u"a?c"), ACCESS_RULE_OBJECT_NAME_WILDCARDS, kPlainBits},
      {"\"a|b\"", AccessRuleRecord().object_names(u"a|b"), ACCESS_RULE_OBJECT_NAME_ALTERNATIVES, kPlainBits},
      {"\"a|*\": the last alternative", AccessRuleRecord().object_names(u"a|*"),
       ACCESS_RULE_OBJECT_NAME_ANY | ACCESS_RULE_OBJECT_NAME_ALTERNATIVES | ACCESS_RULE_OBJECT_NAME_WILDCARDS,
       kPlainBits},
      {"\"**|a\": the first alternative", AccessRuleRecord().object_names(u"**|a"),
       ACCESS_RULE_OBJECT_NAME_ANY | ACCESS_RULE_OBJECT_NAME_ALTERNATIVES | ACCESS_RULE_OBJECT_NAME_WILDCARDS,
       kPlainBits},
      {"\"a||b\": an empty alternative is not \"*\"", AccessRuleRecord().object_names(u"a||b"),
       ACCESS_RULE_OBJECT_NAME_ALTERNATIVES, kPlainBits},
      {"\"|\"", AccessRuleRecord().object_names(u"|"), ACCESS_RULE_OBJECT_NAME_ALTERNATIVES, kPlainBits},
      {"\"a*|*b\"", AccessRuleRecord().object_names(u"a*|*b"),
       ACCESS_RULE_OBJECT_NAME_ALTERNATIVES | ACCESS_RULE_OBJECT_NAME_WILDCARDS, kPlainBits},
      // Several at once.
      {"schedule, applications and connections",
       AccessRuleRecord().schedule({{6, 0, 0, 23, 59}}).application_mode(0).connection_mode(2).object_names(u"x"),
       ACCESS_RULE_SCHEDULE | ACCESS_RULE_APPLICATIONS | ACCESS_RULE_CONNECTION_LISTS,
       kPlainBits | AUTHMODCFG_FLAG_INTRUSION_DETECTION | AUTHMODCFG_FLAG_SIGNATURE_DETECTION |
           AUTHMODCFG_FLAG_CONNECTION_IDS},
  };
}

TEST_F(AccessRulesTest, FlagsAndSnapshotBitsFollowTheRecord) {
  for (const FlagCase& c : flag_cases()) {
    ULONG bits = 0x1;  // the caller's own bits stay
    const Bytes payload = c.record.build();
    AccessRule* made = nullptr;
    // ASSERT ends the whole loop at the first case that fails to create.
    ASSERT_EQ(AccessRule_CreateFromRecord(payload.data(), &made, &bits), STATUS_SUCCESS) << c.why;
    RulePtr held(made);
    EXPECT_EQ(made->flags, c.flags) << c.why;
    // The rule's bits are ORed into the caller's value, so the 0x1 set beforehand must survive.
    EXPECT_EQ(bits, c.snapshot_bits | 0x1) << c.why;
  }
}

// Compares only the bits under the 0xF8 mask. An empty load leaves them clear, and the third load
// drops the intrusion-detection bit of the second, so each snapshot's bits come from its own rules
// and nothing carries over.
TEST_F(AccessRulesTest, ALoadedSnapshotCarriesTheBitsOfItsRules) {
  ASSERT_EQ(load_rules({}), STATUS_SUCCESS);
  EXPECT_EQ(ActiveCfg().get()->flags & 0xF8, 0u) << "no access rule";

  ASSERT_EQ(load_rules({AccessRuleRecord(), AccessRuleRecord().schedule({{0, 0, 0, 1, 0}})}), STATUS_SUCCESS);
  EXPECT_EQ(ActiveCfg().get()->flags & 0xF8, AUTHMODCFG_FLAG_ACCESS_RULES | AUTHMODCFG_FLAG_INTRUSION_DETECTION);

  ASSERT_EQ(load_rules({AccessRuleRecord().connection_mode(0), AccessRuleRecord().expression("(i32 1)")}),
            STATUS_SUCCESS);
  EXPECT_EQ(ActiveCfg().get()->flags & 0xF8,
            AUTHMODCFG_FLAG_ACCESS_RULES | AUTHMODCFG_FLAG_CONNECTION_IDS | AUTHMODCFG_FLAG_SIGNATURE_DETECTION);
}

// ---- The rule object

TEST_F(AccessRulesTest, TheRuleKeepsItsOwnCopyAndPointsIntoIt) {
  // Given high first so the test can see the rule sort its identifiers.
  const Identifier high{0xF0, 1};
  const Identifier low{0x01, 2};
  AccessRuleRecord record = AccessRuleRecord()
                                .service(u"ABCDEFGHIJKLMNOP")
                                .user_names(u"alice;b*")
                                .subject_identifiers({high, low})
                                .expression("(i32 1)")
                                .rule_id({9, 9, 9})
                                .actions(RuleActionsRecord().flags(1).command_line(u"notify"));
  Bytes payload = record.build();
  AccessRule* made = nullptr;
  ULONG bits = 0;
  ASSERT_EQ(AccessRule_CreateFromRecord(payload.data(), &made, &bits), STATUS_SUCCESS);
  RulePtr held(made);
  // Changes the caller's buffer after creation; the check below reads the rule's copy and finds
  // the original zero.
  payload[kAccessRuleGroupIdOffset] = 0x55;  // the caller's bytes are not the rule's

  EXPECT_EQ(made->record_size, payload.size());
  EXPECT_EQ(AccessRule_Record(made)[kAccessRuleGroupIdOffset], 0);
  // The 16-character name fills the field and the rule's service name keeps 15 of them; Length is
  // in bytes, hence the division by 2.
  EXPECT_EQ(std::u16string(made->service->name.Buffer, made->service->name.Length / 2), u"ABCDEFGHIJKLMNO")
      << "a name that fills the field is cut to 15 characters";
  EXPECT_EQ(read_le16(AccessRule_Record(made) + 122), 0);

  // Length counts bytes: 8 characters times 2 is 16, with the terminator left out.
  ASSERT_EQ(made->user_name_patterns.Length, 16) << "8 characters, the terminator dropped";
  const auto* text = reinterpret_cast<const UCHAR*>(made->user_name_patterns.Buffer);
  // These two bounds show the pattern text is a view into the rule's copy, not a separate buffer,
  // so it lives exactly as long as the rule.
  EXPECT_GE(text, AccessRule_Record(made));
  EXPECT_LE(text + made->user_name_patterns.Length, AccessRule_Record(made) + made->record_size);
  EXPECT_EQ(read_le16(text), u'a');
  // Offset 14 is character 7 of "alice;b*", the closing '*'.
  EXPECT_EQ(read_le16(text + 14), u'*');

  ASSERT_EQ(made->subject_identifier_count, 2u);
  // Identifiers are 16 bytes apart; after sorting, low (first byte 0x01) is at offset 0 and high
  // (0xF0) at offset 16.
  EXPECT_EQ(made->subject_identifiers[0], 0x01) << "the identifiers come sorted";
  EXPECT_EQ(made->subject_identifiers[16], 0xF0);
  EXPECT_NE(made->expression, nullptr);
  EXPECT_EQ(AccessRule_Record(made)[284], 9) << "the rule's identifier is carried";
  // One reference, the creator's, and every group link pointing at itself: a fresh rule belongs to
  // no group.
  EXPECT_EQ(obj_header(made)->count, 1);
  for (const LIST_ENTRY& link : made->group_links) EXPECT_EQ(link.Flink, &link);
}

TEST_F(AccessRulesTest, TheCopyIsNeverShorterThanTheMinimum) {
  EXPECT_EQ(create(AccessRuleRecord())->record_size, kAccessRuleMinimumSize);
  // "abc" with its terminator is 4 units, 8 bytes; the expectation and its message together put
  // the fixed part at 316 bytes and the minimum 4 bytes past it, so 316 + 8 gives minimum + 4.
  EXPECT_EQ(create(AccessRuleRecord().object_names(u"abc"))->record_size, kAccessRuleMinimumSize + 8 - 4)
      << "316 + 8 bytes of text";
}

// units counts UTF-16 code units; length is the expected counted-string Length in bytes;
// unmatchable expects a null buffer and the unmatchable flag.
struct UserNameCase {
  std::string why;
  size_t units;
  bool terminated;
  USHORT length;
  bool unmatchable;
};

// A counted string's Length is a 16-bit byte count. 32767 units give 65534 bytes and fit; 32768
// units would need 65536, so the pattern is dropped rather than cut. Truncated to 16 bits, 32769
// units (65538 bytes) would read as 2 and 65536 units (131072 bytes) as 0, which is what the last
// two cases rule out.
TEST_F(AccessRulesTest, UserNamePatternsTooLongForACountedStringNeverMatchAndNeverWrap) {
  const UserNameCase cases[] = {
      {"32767 characters and the terminator", 32767, true, 65534, false},
      {"32767 characters", 32767, false, 65534, false},
      {"32768 characters", 32768, true, 0, true},
      {"32769 characters, whose length in 16 bits would be 2", 32769, false, 0, true},
      {"65536 characters, whose length in 16 bits would be 0", 65536, false, 0, true},
  };
  for (const UserNameCase& c : cases) {
    RulePtr made = create(AccessRuleRecord().user_names(std::u16string(c.units, u'u'), c.terminated));
    ASSERT_NE(made, nullptr) << c.why;
    EXPECT_EQ(made->user_name_patterns.Length, c.length) << c.why;
    EXPECT_EQ(made->user_name_patterns.Buffer == nullptr, c.unmatchable) << c.why;
    EXPECT_EQ((made->flags & ACCESS_RULE_USER_NAMES_UNMATCHABLE) != 0, c.unmatchable) << c.why;
    // The user-names flag stays set, so the subject test still runs and fails for these rules
    // instead of being skipped.
    EXPECT_NE(made->flags & ACCESS_RULE_USER_NAMES, 0u) << c.why << ": the subject test still runs";
  }
}

// ---- The index

TEST_F(AccessRulesTest, TwoEnableBytesOfOneKindListTheRuleOnce) {
  // Enable bytes 1 and 5 both land on kind 1 (the tests place direction d on kind d mod 4), so the
  // rule gets one group and one entry, not two.
  ASSERT_EQ(load_rules({rule(1).service(u"TDI&WFP").directions({1, 5})}), STATUS_SUCCESS);
  ActiveCfg cfg;
  const auto groups = groups_of(cfg.part());
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0]->kind, 1u);
  EXPECT_EQ(groups[0]->service->id, SERVICE_ID_TDI_WFP);
  // For TDI&WFP and kind 1 the slot is (SERVICE_ID_TDI_WFP - 1) * 4 + 1; it is the only slot used.
  EXPECT_EQ(cfg.part()->index[(SERVICE_ID_TDI_WFP - 1) * 4 + 1], groups[0]);
  EXPECT_EQ(index_slots_used(cfg.part()), 1u);
  EXPECT_EQ(entry_tags(groups[0]), (std::vector<ULONG>{1}));
  EXPECT_EQ(groups[0]->rules.Flink->Flink, &groups[0]->rules) << "one link in the group's list";
  EXPECT_EQ(AccessRules_FindGroup(cfg.part(), service(u"TDI&WFP"), 1), groups[0]);
  // A kind with no group yields null, not a neighbouring group.
  EXPECT_EQ(AccessRules_FindGroup(cfg.part(), service(u"TDI&WFP"), 0), nullptr);
}

TEST_F(AccessRulesTest, ARuleWithNoEnableByteIsListedButInNoGroup) {
  // With no enable byte the rule joins the snapshot's list and sets the access-rules bit, but no
  // group and no index slot.
  ASSERT_EQ(load_rules({rule(1).service(u"TDI&WFP").directions({})}), STATUS_SUCCESS);
  ActiveCfg cfg;
  EXPECT_EQ(rule_order(cfg.part()), (std::vector<ULONG>{1}));
  EXPECT_TRUE(groups_of(cfg.part()).empty());
  EXPECT_EQ(index_slots_used(cfg.part()), 0u);
  EXPECT_NE(cfg.get()->flags & AUTHMODCFG_FLAG_ACCESS_RULES, 0u);
}

TEST_F(AccessRulesTest, ServicesAboveTenShareGroupsOnlyInTheList) {
  // Rules 1 and 3 (OwnService, directions 2 and 6, both kind 2) share one group. CONFIG_GP and "*"
  // each get their own group, and none of the three is indexed; groups appear in the order their
  // first rule was loaded.
  ASSERT_EQ(load_rules({rule(1).service(u"OwnService").directions({2}), rule(2).service(u"CONFIG_GP").directions({2}),
                        rule(3).service(u"OwnService").directions({6}), rule(4).service(u"*").directions({2})}),
            STATUS_SUCCESS);
  ActiveCfg cfg;
  EXPECT_EQ(index_slots_used(cfg.part()), 0u);
  const auto groups = groups_of(cfg.part());
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_GE(groups[0]->service->id, kServiceIdFirstRegistered);
  EXPECT_EQ(entry_tags(groups[0]), (std::vector<ULONG>{1, 3}));
  EXPECT_EQ(groups[1]->service->id, SERVICE_ID_CONFIG_GP);
  EXPECT_EQ(entry_tags(groups[1]), (std::vector<ULONG>{2}));
  EXPECT_EQ(groups[2]->service->id, SERVICE_ID_ANY);
  EXPECT_EQ(AccessRules_FindGroup(cfg.part(), service(u"OwnService"), 2), groups[0]);
  EXPECT_EQ(AccessRules_FindGroup(cfg.part(), service(u"*"), 2), groups[2]);
}

TEST_F(AccessRulesTest, EntriesHoldTheLocalConditionForOddKindsAndTheRemoteOneForEven) {
  // Distinct conditions, so each entry shows which side it took.
  const NetAddrCondition local = ConditionBuilder::exact("10.0.0.1").ports(445, 445).protocol(6);
  const NetAddrCondition remote = ConditionBuilder::range("192.168.0.0", "192.168.0.255");
  // Rule 1 enables all four kinds. Rule 2 enables only direction 7 (kind 3) with its conditions
  // swapped. Rule 3 enables kind 3 with no conditions.
  ASSERT_EQ(load_rules({rule(1).service(u"SMBFolders").directions({0, 1, 2, 3}).local(local).remote(remote),
                        rule(2).service(u"SMBFolders").directions({7}).local(remote).remote(local),
                        rule(3).service(u"SMBFolders").directions({3})}),
            STATUS_SUCCESS);
  ActiveCfg cfg;
  EXPECT_EQ(groups_of(cfg.part()).size(), 4u);
  for (ULONG kind = 0; kind < kAccessRuleGroupKinds; ++kind) {
    const AccessRuleGroup* group = cfg.part()->index[(SERVICE_ID_SMB_FOLDERS - 1) * 4 + kind];
    ASSERT_NE(group, nullptr) << kind;
    // Odd kinds hold the rule's local condition and even kinds its remote one; rule 1's local is
    // `local`, so kinds 1 and 3 compare with it.
    const NetAddrCondition& expected = (kind & 1) != 0 ? local : remote;
    EXPECT_EQ(std::memcmp(&group->entries[0].condition, &expected, sizeof expected), 0) << kind;
    EXPECT_EQ(tag_of(group->entries[0].rule), 1u) << kind;
  }
  const AccessRuleGroup* kind3 = cfg.part()->index[(SERVICE_ID_SMB_FOLDERS - 1) * 4 + 3];
  EXPECT_EQ(entry_tags(kind3), (std::vector<ULONG>{1, 2, 3})) << "evaluation order";
  // Entry 1 is rule 2, loaded with `remote` as its local condition; kind 3 is odd, so the entry
  // holds `remote`.
  EXPECT_EQ(std::memcmp(&kind3->entries[1].condition, &remote, sizeof remote), 0) << "rule 2's local condition";
}

// ---- Later batches

NTSTATUS find_first_class_zero(const UCHAR* record, PVOID context) {
  // Any class but zero lets the walk go on.
  if (read_le32(record + kAccessRuleClassOffset) != 0) return STATUS_SUCCESS;
  *static_cast<const UCHAR**>(context) = record;
  // Records the record pointer and returns a status that is not NT_SUCCESS, so the walk stops at
  // the first class-zero rule.
  return STATUS_NO_MORE_ENTRIES;
}

struct BatchCase {
  std::string why;
  std::vector<uint32_t> loaded_classes;  // rules 1, 2, ...
  std::vector<ULONG> order;              // after the batch of rules 10 and 11
};

// Traced for the first case: rule 1 has class 1 and rule 2 class 0, so 10 and 11 go in before rule
// 2, giving 1, 10, 11, 2, 3. With no class-zero rule the pointer stays null and the batch goes
// last.
TEST_F(AccessRulesTest, ABatchGoesInOrderBeforeTheFirstClassZeroRuleOrAtTheEnd) {
  const BatchCase cases[] = {
      {"before the first class-0 rule", {1, 0, 0}, {1, 10, 11, 2, 3}},
      {"first of all", {0, 1}, {10, 11, 1, 2}},
      {"at the end when no rule has class 0", {1, 1}, {1, 2, 10, 11}},
      {"at the end of no rules", {}, {10, 11}},
  };
  for (const BatchCase& c : cases) {
    ScratchCfg cfg;
    for (size_t n = 0; n < c.loaded_classes.size(); ++n) {
      // Each earlier rule is loaded as its own batch with no insertion point, so it goes last and
      // the list follows loading order.
      ASSERT_EQ(cfg.load({rule(static_cast<uint32_t>(n + 1)).rule_class(c.loaded_classes[n]).directions({1}).build()}),
                STATUS_SUCCESS);
    }
    const UCHAR* first_class_zero = nullptr;
    // The walk's status is ignored; only the pointer matters, and it is the rule's copy, which the
    // loader accepts as an insertion point.
    Config_AccessRule_ForEach(cfg.get(), find_first_class_zero, &first_class_zero);
    ASSERT_EQ(cfg.load({rule(10).directions({1}).build(), rule(11).directions({1}).build()}, first_class_zero),
              STATUS_SUCCESS)
        << c.why;
    EXPECT_EQ(rule_order(cfg.part()), c.order) << c.why;
    // Groups are built when the load finishes, not during Load, so the group check comes after
    // this call. Every rule enables only direction 1, so there is a single group.
    ASSERT_EQ(Config_AccessRule_LoadFinished(cfg.get()), STATUS_SUCCESS);
    EXPECT_EQ(entry_tags(groups_of(cfg.part())[0]), c.order) << c.why << ": groups follow the evaluation order";
  }
}

// The stranger's bytes form a valid record but are no listed rule's copy, so they are refused
// whether or not the list is empty; the failed batch adds nothing.
TEST_F(AccessRulesTest, AnInsertionPointThatIsNoRulesRecordIsRefused) {
  ScratchCfg cfg;
  const Bytes stranger = rule(5).build();
  EXPECT_EQ(cfg.load({rule(1).build()}, stranger.data()), STATUS_INVALID_PARAMETER) << "the list is empty";
  ASSERT_EQ(cfg.load({rule(1).build()}), STATUS_SUCCESS);
  EXPECT_EQ(cfg.load({rule(2).build()}, stranger.data()), STATUS_INVALID_PARAMETER);
  // An empty batch returns before the insertion point is checked, so even a bad pointer succeeds
  // here.
  EXPECT_EQ(cfg.load({}, stranger.data()), STATUS_SUCCESS) << "an empty batch is done before the point is sought";
  EXPECT_EQ(rule_order(cfg.part()), (std::vector<ULONG>{1}));
}

// ---- The walk

TEST_F(AccessRulesTest, ForEachStopsAtTheFirstFailureAndReturnsTheLastStatus) {
  ScratchCfg cfg;
  std::vector<NTSTATUS> answers;
  std::vector<ULONG> seen;
  // The callback's context: it notes each visited tag and returns the scripted answer at that
  // position, so answers needs one entry for each rule visited.
  struct Walk {
    std::vector<NTSTATUS>* answers;
    std::vector<ULONG>* seen;
  } walk{&answers, &seen};
  auto callback = [](const UCHAR* record, PVOID context) -> NTSTATUS {
    auto* w = static_cast<Walk*>(context);
    w->seen->push_back(read_le32(record + kAccessRuleGroupIdOffset));
    return (*w->answers)[w->seen->size() - 1];
  };

  // With no rules the callback never runs and the walk returns success.
  EXPECT_EQ(Config_AccessRule_ForEach(cfg.get(), callback, &walk), STATUS_SUCCESS) << "no rules";
  EXPECT_TRUE(seen.empty());

  ASSERT_EQ(cfg.load({rule(1).build(), rule(2).build(), rule(3).build()}), STATUS_SUCCESS);
  answers = {STATUS_SUCCESS, STATUS_ACCESS_DENIED, STATUS_SUCCESS};
  // The failure on rule 2 ends the walk, so rule 3 is never visited.
  EXPECT_EQ(Config_AccessRule_ForEach(cfg.get(), callback, &walk), STATUS_ACCESS_DENIED);
  EXPECT_EQ(seen, (std::vector<ULONG>{1, 2}));

  seen.clear();
  answers = {STATUS_SUCCESS, STATUS_SUCCESS, STATUS_PENDING};
  // STATUS_PENDING passes NT_SUCCESS, so the walk goes on to rule 3 and returns that last
  // callback's status, not plain success.
  EXPECT_EQ(Config_AccessRule_ForEach(cfg.get(), callback, &walk), STATUS_PENDING) << "the last status, a warning";
  EXPECT_EQ(seen, (std::vector<ULONG>{1, 2, 3}));

  // A null callback or a null snapshot is refused before any rule is visited.
  EXPECT_EQ(Config_AccessRule_ForEach(cfg.get(), nullptr, &walk), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Config_AccessRule_ForEach(nullptr, callback, &walk), STATUS_INVALID_PARAMETER);
}

// ---- Failed loads

struct FailedLoadCase {
  std::string why;
  std::vector<AccessRuleRecord> rules;
  // Runs just before the load to arm a pool failure; cases with a bad record use a no-op.
  std::function<void()> inject;
  NTSTATUS status;
  // A substring that must appear in the debug log after the failed load.
  std::string error_line;
};

std::vector<FailedLoadCase> failed_loads() {
  // The no-op for cases whose records are bad in themselves.
  auto nothing = [] {};
  return {
      {"a malformed expression",
       {rule(1), rule(2).expression_bytes({1, 2, 3, 4, 5, 6, 7, 8})},
       nothing,
       STATUS_UNSUCCESSFUL,
       "DeserializeExpressionTree failed: 0xC000000D"},
      {"a RuleActions block whose reference leaves it",
       {with_broken_nested(rule(1), ACCESS_RULE_RULE_ACTIONS_REF, RuleActionsRecord().command_line(u"x"),
                           RecordFault::ReferenceBeyondEnd)},
       nothing,
       STATUS_UNSUCCESSFUL,
       "Auth configuration deserialization error info: 11 {1-2}"},
      {"a RuleActions block of 55 bytes",
       {rule(1),
        with_broken_nested(rule(2), ACCESS_RULE_RULE_ACTIONS_REF, RuleActionsRecord(), RecordFault::BelowMinimumSize)},
       nothing,
       STATUS_UNSUCCESSFUL,
       "Auth configuration deserialization error info: 11 {2-2}"},
      // The new snapshot's piece is the first block of the tag, the rule the second.
      {"the rule object",
       {rule(1).directions({1})},
       [] { km::control::fail_nth_allocation(kRuleTag, 2); },
       STATUS_UNSUCCESSFUL,
       "Auth configuration deserialization error info: 11 {1-2}"},
      {"a group",
       {rule(1).directions({1})},
       [] { km::control::fail_nth_allocation(kGroupTag, 1); },
       STATUS_UNSUCCESSFUL,
       "Auth configuration deserialization error info: 11 {1-2}"},
      {"an entry array",
       {rule(1).directions({1})},
       [] { km::control::fail_nth_allocation(kRuleTag, 3); },
       STATUS_INSUFFICIENT_RESOURCES,
       "Config_AccessRule_LoadFinished failed: 0xC000009A"},
  };
}

TEST_F(AccessRulesTest, AFailedLoadLeavesThePreviousSnapshotActive) {
  for (const FailedLoadCase& c : failed_loads()) {
    // Each case starts from a published one-rule snapshot with feature value 9, so the checks
    // below can tell it apart from the value-10 load that fails.
    ASSERT_EQ(load_rules({rule(70)}, 9), STATUS_SUCCESS) << c.why;
    // Live rule-tag blocks of the good snapshot, the baseline the failed load must return to.
    const uint64_t rule_blocks = km::control::pool_stats(kRuleTag).live_blocks;
    clear_debug_lines();
    c.inject();
    EXPECT_EQ(load_rules(c.rules, 10), c.status) << c.why;
    // Lifted right after the load, so the checks' own allocations cannot be refused.
    km::control::reset_pool_failures();
    EXPECT_TRUE(logged(c.error_line)) << c.why;
    EXPECT_EQ(Config_Get_Active_Features(nullptr), 9u) << c.why;
    EXPECT_EQ(rule_order(ActiveCfg().part()), (std::vector<ULONG>{70})) << c.why;
    // An equal count means every block the failed load took for its piece, rules and arrays was
    // given back.
    EXPECT_EQ(km::control::pool_stats(kRuleTag).live_blocks, rule_blocks) << c.why << ": the new snapshot is gone";
  }
}

TEST_F(AccessRulesTest, AServiceNameThatCannotBeRegisteredFailsTheLoad) {
  ASSERT_EQ(load_rules({}, 9), STATUS_SUCCESS);
  clear_debug_lines();
  // A new name's dictionary item comes from the smallest size class: empty its lookaside list,
  // then let its pool refuse.
  constexpr ULONG kSmallestClass = km::pool_tag("tb01");
  km::control::fail_allocations(kSmallestClass, true);
  std::vector<PVOID> drained;
  // Takes 32-byte blocks until the first allocation fails, which happens once the lookaside list
  // is empty and the pool refuses; the load then cannot get a dictionary item for the new name.
  for (PVOID block = nullptr; NT_SUCCESS(mem_alloc_n(&gTbanAlloc, 32, &block));) drained.push_back(block);
  const NTSTATUS status = load_rules({rule(1).service(u"NeverRegistered")}, 10);
  // Failures are lifted before the drained blocks go back, and each block is freed to the
  // allocator it came from.
  km::control::fail_allocations(kSmallestClass, false);
  for (PVOID block : drained) mem_free_n(&gTbanAlloc, block);

  EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(logged("Config_RegisterDicServiceID failed: 0xC0000001"));
  EXPECT_EQ(Config_Get_Active_Features(nullptr), 9u);
  // The failed registration leaves no entry behind for the name.
  EXPECT_EQ(Config_LookupDicServiceID(u"NeverRegistered"), nullptr);
}

// ---- Released snapshots

TEST_F(AccessRulesTest, ASnapshotReleasedLastTakesItsRulesGroupsAndArraysWithIt) {
  // The start-up snapshot's piece; the one that replaces the test's snapshot adds its own.
  const uint64_t rule_blocks = km::control::pool_stats(kRuleTag).live_blocks + 1;
  // Rule 1 enables directions 0, 1 and 5, so it joins the kind 0 and kind 1 groups (5 is kind 1
  // again); rule 3 joins no group.
  ASSERT_EQ(load_rules({rule(1).service(u"TDI&WFP").directions({0, 1, 5}).expression("(i32 1)"),
                        rule(2).service(u"OwnService").directions({2}).user_names(u"x"), rule(3).directions({})}),
            STATUS_SUCCESS);
  ActiveCfg old;
  AccessRule* first = CONTAINING_RECORD(old.part()->rules.Flink, AccessRule, snapshot_link);
  EXPECT_EQ(obj_header(first)->count, 3) << "the snapshot's list and the groups of kinds 0 and 1";
  // The test's own reference, which keeps rule 1 alive after its snapshot goes.
  obj_addref(first);

  // Publishes an empty snapshot; the old one survives because `old` still holds it.
  ASSERT_EQ(load_rules({}), STATUS_SUCCESS);
  EXPECT_GT(km::control::pool_stats(kRuleTag).live_blocks, rule_blocks + 1) << "the test still holds the old one";
  // Releases the last hold on the old snapshot, which frees its piece, the unreferenced rules,
  // groups and entry arrays.
  old.release();
  EXPECT_EQ(km::control::pool_stats(kRuleTag).live_blocks, rule_blocks + 1) << "the test's own rule";
  // Only the test's reference is left, and every group has unlinked the rule.
  EXPECT_EQ(obj_header(first)->count, 1);
  for (const LIST_ENTRY& link : first->group_links) EXPECT_EQ(link.Flink, &link) << "its groups let it go";
  obj_release(first);
  // The last release frees the rule itself and the count is back to the start-up baseline.
  EXPECT_EQ(km::control::pool_stats(kRuleTag).live_blocks, rule_blocks);
}

// ---- The fuzz target's seeds

// Each sample is a rule the loader takes, alone in its configuration.
TEST_F(AccessRulesTest, TheSampleRecordsLoad) {
  for (const auto& [name, record] : sd87_testing::sample_access_rules()) {
    // Each sample goes into a container of its own, so the loaded snapshot must list exactly that
    // one rule.
    ASSERT_EQ(load(ContainerBuilder().add(AUTHMODCFG_ACCESS_RULE, record).build()), STATUS_SUCCESS) << name;
    ActiveCfg cfg;
    EXPECT_EQ(rule_order(cfg.part()).size(), 1u) << name;
  }
}

// With NP_UPDATE_ACCESS_RULE_SEEDS=1 in the environment the test writes the seeds instead.
TEST(AccessRuleSeeds, TheFuzzSeedsAreTheSampleRecords) {
  // Compares the seed directory's .record files with the sample records, so the fuzz target starts
  // from the records this suite shows to load.
  testing_support::expect_seeds_are_samples(ACCESS_RULE_SEED_DIR, ".record", "NP_UPDATE_ACCESS_RULE_SEEDS",
                                            sd87_testing::sample_access_rules());
}

}  // namespace
