// Access checks: the group a check walks, each test of a rule in turn with its edges, the facts
// fetched through the callbacks or the connection helper (once per check, and a failure failing
// only the rule), the payload patterns, items that do not fit their record, the outputs and their
// closure across refreshes, the wrappers, and checks on several threads during refreshes.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "access_check_test_support.h"
#include "policy/rules/access_rules.h"
#include "common/bytes.h"
#include "common/objects.h"
#include "corbel/access_checks.h"
#include "corbel/options.h"
#include "km/status.h"
#include "km/time_fields.h"
#include "policy/lang/expression.h"
#include "sd87/access_rule_writer.h"
#include "records/access_tokens.h"
#include "testing/sd87/net_addr.h"

namespace {

using namespace check_testing;
using sd87::writer::AccessRuleRecord;
using sd87::writer::Bytes;
using sd87::writer::ContainerBuilder;
using sd87::writer::Identifier;
using sd87::writer::RuleActionsRecord;
using sd87_testing::ConditionBuilder;
using sd87_testing::net_addr;

// ---- The group

TEST_F(AccessCheckTest, AServiceWithoutGroupAllowsWithNoRule) {
  // Loads rule sets through the fixture and runs Config_AccessRule_CheckEx2 and its wrappers to
  // pin down the walk. It covers the group a service and check code select, with the earlier of
  // two matching rules deciding. It then covers each per-rule test in turn: direction pre-filter
  // and addresses, ether type, object names, policy mode, subjects and their levels, schedules,
  // connection lists and the expression. Most cases build rules with check_rule(n), whose result
  // is n, and read decided_by, which returns the deciding rule's result or 0 when none matches.
  // Further tests cover refused arguments, the record and actions handed out with a closure that
  // keeps them readable across refreshes, a caller's own snapshot, and the by-name and by-token
  // wrappers.
  ASSERT_EQ(load_rules({check_rule(1).service(u"Other")}), STATUS_SUCCESS);
  // The only rule belongs to another service, so the checked service has no group; the check
  // succeeds and allows, with result 0 and no record, actions or closure.
  const Outcome outcome = check(1);
  EXPECT_EQ(outcome.status, STATUS_SUCCESS);
  EXPECT_EQ(outcome.allowed, 1);
  EXPECT_EQ(outcome.result, 0u);
  EXPECT_EQ(outcome.record, nullptr);
  EXPECT_EQ(outcome.actions, nullptr);
  EXPECT_EQ(outcome.closure.routine, nullptr);
}

TEST_F(AccessCheckTest, TheEarlierOfTwoMatchingRulesWins) {
  // Both rules match and the earlier one decides; the swapped order shows that action(2) yields
  // allowed 0 and action(1) yields allowed 1.
  ASSERT_EQ(load_rules({check_rule(1).action(2), check_rule(2).action(1)}), STATUS_SUCCESS);
  Outcome outcome = check(1);
  EXPECT_EQ(outcome.result, 1u);
  EXPECT_EQ(outcome.allowed, 0);
  ASSERT_EQ(load_rules({check_rule(2).action(1), check_rule(1).action(2)}), STATUS_SUCCESS);
  outcome = check(1);
  EXPECT_EQ(outcome.result, 2u);
  EXPECT_EQ(outcome.allowed, 1);
}

TEST_F(AccessCheckTest, EnableBytesAndGroupKinds) {
  // directions({5}) enables the rule for code 5 only.
  ASSERT_EQ(load_rules({check_rule(5).directions({5})}), STATUS_SUCCESS);
  EXPECT_EQ(decided_by(5), 5u) << "its own code";
  EXPECT_EQ(decided_by(1), 0u) << "another code of the same kind";
  EXPECT_EQ(decided_by(0), 0u) << "a kind no group serves";
  EXPECT_EQ(decided_by(8), 0u) << "codes above 7 match no rule";
  // 13 & 7 is 5, the enabled code, yet 13 still matches nothing.
  EXPECT_EQ(decided_by(13), 0u) << "nor does a code whose low bits name the kind";
}

// code is the check code, where these cases use 1 for inbound and 0 for outbound; expected is the
// deciding result, 0 when nothing matches.
struct PrefilterCase {
  const char* why;
  ULONG code;
  const char* local;
  const char* remote;
  ULONG expected;
};

// The rule wants 10.0.0.1 locally and 192.168.1.0/24 remotely.
TEST_F(AccessCheckTest, ThePrefilterSideFollowsTheDirectionAndTheOtherConditionStillCounts) {
  ASSERT_EQ(load_rules({check_rule(1)
                            .local(ConditionBuilder::exact("10.0.0.1"))
                            .remote(ConditionBuilder::masked("192.168.1.0", "255.255.255.0"))}),
            STATUS_SUCCESS);
  const PrefilterCase cases[] = {
      {"inbound, both match", 1, "10.0.0.1", "192.168.1.20", 1},
      {"outbound, both match", 0, "10.0.0.1", "192.168.1.20", 1},
      {"inbound, the pre-filter's local side fails", 1, "10.0.0.2", "192.168.1.20", 0},
      {"outbound, the pre-filter's remote side fails", 0, "10.0.0.1", "192.168.2.20", 0},
      {"inbound, the remote side fails in the full test", 1, "10.0.0.1", "192.168.2.20", 0},
      {"outbound, the local side fails in the full test", 0, "10.0.0.2", "192.168.1.20", 0},
  };
  // The pre-filter tests one side: local when inbound, remote when outbound. The last two cases
  // pass the pre-filter yet fail on the other side, so the full test must still check both sides.
  for (const PrefilterCase& c : cases) {
    SCOPED_TRACE(c.why);
    // local_ and remote_ are the fixture's addresses, which the check reads through request_, so
    // each case overwrites them.
    local_ = net_addr(c.local);
    remote_ = net_addr(c.remote);
    EXPECT_EQ(decided_by(c.code), c.expected);
  }
}

TEST_F(AccessCheckTest, EtherTypeConditions) {
  struct Case {
    USHORT condition;
    USHORT ether_type;
    bool passes;
  };
  // The cases fit this rule: a condition of 0x05FF takes every ether type up to and including
  // 0x05FF, so 0x0600 fails; 0x0000 takes any type; and any other condition must equal the type.
  const Case cases[] = {{0x05FF, 0x0100, true},  {0x05FF, 0x05FF, true}, {0x05FF, 0x0600, false},
                        {0x05FF, 0x0800, false}, {0x0800, 0x0800, true}, {0x0800, 0x86DD, false},
                        {0x86DD, 0x86DD, true},  {0x0000, 0x1234, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.condition << " " << c.ether_type);
    ASSERT_EQ(load_rules({check_rule(1).ether_type(c.condition)}), STATUS_SUCCESS);
    request_.ether_type = c.ether_type;
    EXPECT_EQ(decided_by(1), c.passes ? 1u : 0u);
  }
}

TEST_F(AccessCheckTest, ObjectNames) {
  struct Case {
    const char* why;
    std::u16string patterns;  // u"-": no list at all
    const char16_t* object;   // null: no object
    bool passes;
  };
  const Case cases[] = {
      {"an empty list refuses a name", u"-", u"C$", false},
      {"an empty list takes no object", u"-", nullptr, true},
      {"an empty list takes an empty name", u"-", u"", true},
      {"one alternative of several, case-insensitive", u"ADMIN$|c$", u"C$", true},
      {"wildcards", u"Pub*|Docs?", u"docs1", true},
      {"no alternative", u"ADMIN$|C$", u"D$", false},
      {"a list with names refuses an empty name", u"C$", u"", false},
      {"\"*\" takes every name", u"C$|*", u"anything", true},
      {"\"*\" takes no object too", u"*", nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    AccessRuleRecord rule = check_rule(1);
    if (c.patterns != u"-") rule.object_names(c.patterns);
    ASSERT_EQ(load_rules({rule}), STATUS_SUCCESS);
    // text holds the characters the UNICODE_STRING refers to and lives through the check. A null
    // object passes no string at all, which the cases treat apart from an empty name.
    std::u16string text = c.object != nullptr ? c.object : u"";
    UNICODE_STRING object = counted_text(text);
    EXPECT_EQ(decided_by(1, nullptr, nullptr, c.object != nullptr ? &object : nullptr), c.passes ? 1u : 0u);
  }
}

// ---- Policy mode

TEST_F(AccessCheckTest, PolicyModeFromOption14AndTheServerPolicy) {
  struct Case {
    ULONG option14;
    uint32_t field86;
    uint32_t field82;
    ULONG mask;  // the rule's policy modes
    uint32_t rule_class;
    bool passes;
  };
  // With option 14 on, field 82 = 0 gives bit 0, values 1, 2 and 3 give bits 1, 2 and 3 (0x2, 0x4,
  // 0x8), and field 86 = 1 adds bit 0. The rule passes when its mask shares a bit with these, so
  // field 82 = 9 with field 86 = 0 leaves no bit, and even 0xF fails.
  const Case cases[] = {
      {0, 0, 2, 0x1, 0, true},   // option 14 off: mode 1
      {0, 0, 2, 0x4, 0, false},  // ... so bit 2 alone fails
      {1, 0, 0, 0x1, 0, true},   // field 82 = 0: mode 1
      {1, 1, 1, 0x2, 0, true},   // 1 then bit 1
      {1, 1, 1, 0x1, 0, true},   // field 86 = 1 gives bit 0
      {1, 0, 1, 0x1, 0, false},  // field 86 = 0 does not
      {1, 0, 2, 0x4, 0, true},  {1, 0, 3, 0x8, 0, true},
      {1, 0, 3, 0x4, 0, false}, {1, 0, 9, 0xF, 0, false},  // an unknown value adds nothing
      {1, 1, 9, 0x1, 0, true},  {1, 0, 9, 0x0, 1, true},   // class 1 applies in every mode
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.option14 << " " << c.field86 << " " << c.field82 << " " << c.mask);
    // Option 14 is global state, set before each load; while it is 0 the mode is 1, whatever the
    // server policy says.
    ASSERT_EQ(Option_Set_Value(OPTION_STATUS_14, sizeof c.option14, &c.option14), STATUS_SUCCESS);
    sd87::writer::CurrentServerPolicyRecord policy;
    policy.set_u32(82, c.field82);
    policy.set_u32(86, c.field86);
    ContainerBuilder container;
    container.add(sd87::writer::ConfigInformationRecord());
    container.add(policy);
    // subject_condition(1) with the built-in identifier 01 00 ... 00 lets the anonymous check
    // through the subject test, so only the policy mode decides.
    container.add(check_rule(1)
                      .subject_condition(1)
                      .subject_identifiers({Identifier{1}})
                      .policy_modes(c.mask)
                      .rule_class(c.rule_class));
    ASSERT_EQ(load(container.build()), STATUS_SUCCESS);
    EXPECT_EQ(decided_by(1), c.passes ? 1u : 0u);
  }
}

// ---- Subjects

Identifier check_identifier(uint8_t first, uint8_t last = 0) {
  // Sets only the first and last of the 16 bytes. check_identifier(1) and check_identifier(2) are
  // the built-ins 01 00 ... 00 and 02 00 ... 00, while check_identifier(1, 1) is not a built-in.
  Identifier identifier{};
  identifier[0] = first;
  identifier[15] = last;
  return identifier;
}

// Builds user records and keeps their bytes in records_ for the fixture's lifetime, since the
// check reads the user through a pointer into those bytes.
class AccessCheckSubjectTest : public AccessCheckTest {
 protected:
  // The user's record, as the token store keeps it.
  const AccessTokenRecord* user(const access_token_records::RecordBuilder& builder) {
    records_.push_back(builder.build());
    return reinterpret_cast<const AccessTokenRecord*>(records_.back().data());
  }

  std::vector<access_token_records::Bytes> records_;
};

TEST_F(AccessCheckSubjectTest, AnonymousSubjectsPassOnlyThroughTheBuiltInIdentifiers) {
  struct Case {
    const char* why;
    std::vector<Identifier> identifiers;
    bool passes;
  };
  const Case cases[] = {
      {"no identifiers", {}, false},
      {"other identifiers", {check_identifier(3), check_identifier(1, 1)}, false},
      {"01 00 ... 00", {check_identifier(0, 9), check_identifier(1)}, true},
      {"02 00 ... 00", {check_identifier(2), check_identifier(7)}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // user_names("*") cannot pass without a user record, so only a built-in identifier in the list
    // lets the anonymous subject through, and it must match all 16 bytes.
    AccessRuleRecord rule = check_rule(1).subject_condition(1).user_names(u"*").policy_modes(1);
    if (!c.identifiers.empty()) rule.subject_identifiers(c.identifiers);
    ASSERT_EQ(load_rules({rule}), STATUS_SUCCESS);
    EXPECT_EQ(decided_by(1), c.passes ? 1u : 0u);
  }
}

TEST_F(AccessCheckSubjectTest, UsersByNameIdentifierOrSid) {
  const access_token_records::Bytes alice_sid = access_token_records::sid_bytes(5, {21, 1, 2, 3, 1001});
  const access_token_records::Bytes bob_sid = access_token_records::sid_bytes(5, {21, 1, 2, 3, 1002});
  const AccessTokenRecord* alice = user(access_token_records::RecordBuilder()
                                            .user_name(u"CONTOSO\\alice")
                                            .identifier(check_identifier(9))
                                            .identifier(check_identifier(4))
                                            .user_sid(alice_sid));
  const AccessTokenRecord* nameless = user(access_token_records::RecordBuilder().user_name(u""));
  // odd holds the first user's name but another user's SID, written with the name last; the case
  // list calls this an odd offset.
  const AccessTokenRecord* odd =
      user(access_token_records::RecordBuilder().user_name(u"CONTOSO\\alice").user_sid(bob_sid).user_name_last());
  struct Case {
    const char* why;
    AccessRuleRecord rule;
    const AccessTokenRecord* user;
    bool passes;
  };
  const AccessRuleRecord subject = check_rule(1).subject_condition(1).policy_modes(1);
  // Names compare case-sensitively, while identifiers pass on any shared entry. The first user
  // holds 9 and 4, so {1, 9} passes through 9, while {1} fails, because a built-in counts only for
  // anonymous subjects.
  const std::vector<Case> cases = {
      {"a name among alternatives", AccessRuleRecord(subject).user_names(u"bob;CONTOSO\\*"), alice, true},
      {"names compare case-sensitively", AccessRuleRecord(subject).user_names(u"contoso\\alice"), alice, false},
      {"a name at an odd offset", AccessRuleRecord(subject).user_names(u"*\\alice"), odd, true},
      {"an empty name matches nothing", AccessRuleRecord(subject).user_names(u"*"), nameless, false},
      {"a shared identifier", AccessRuleRecord(subject).subject_identifiers({check_identifier(1), check_identifier(9)}),
       alice, true},
      {"no shared identifier", AccessRuleRecord(subject).subject_identifiers({check_identifier(5)}), alice, false},
      {"the built-ins are not the user's", AccessRuleRecord(subject).subject_identifiers({check_identifier(1)}), alice,
       false},
      {"a user SID", AccessRuleRecord(subject).user_sids({bob_sid, alice_sid}), alice, true},
      {"another user's SID", AccessRuleRecord(subject).user_sids({bob_sid}), alice, false},
      {"a process SID item is no user SID",
       [&] {
         AccessRuleRecord rule = subject;
         // sid_item(2, ...) tags a process SID. In the user-SID array it must not match, even
         // though its bytes are the user's own SID.
         rule.array(sd87::writer::access_rule::kUserSids, {sd87::writer::sid_item(2, alice_sid)});
         return rule;
       }(),
       alice, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_EQ(load_rules({c.rule}), STATUS_SUCCESS);
    EXPECT_EQ(decided_by(1, c.user), c.passes ? 1u : 0u);
  }
}

TEST_F(AccessCheckSubjectTest, LevelModes) {
  struct Case {
    uint32_t mode;
    uint32_t rule_level;
    uint32_t user_level;
    bool passes;
  };
  // Bit 0 turns the level test on. Bit 2 then passes a user level below the rule's, bit 1 an equal
  // one, and bit 3 a higher one. So 0x5 with rule 3 passes user 2 only, 0x1 passes nothing, and
  // 0x4 without bit 0 passes every level.
  const Case cases[] = {
      {0x5, 3, 2, true},
      {0x5, 3, 3, false},
      {0x5, 3, 4, false},
      {0x3, 3, 3, true},
      {0x3, 3, 2, false},
      {0x9, 3, 4, true},
      {0x9, 3, 3, false},
      // Unsigned: levels whose difference does not fit a signed 32-bit number still compare right.
      {0x9, 0x90000000, 1, false},
      {0x5, 0x90000000, 1, true},
      {0x9, 1, 0x90000000, true},
      {0x5, 1, 0x90000000, false},
      {0x1, 3, 3, false},
      {0x4, 3, 2, true},  // bit 0 clear: no level test
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mode << " " << c.rule_level << " " << c.user_level);
    // user_names("*") with the non-empty name "u" lets the name test pass, so only the level
    // decides.
    ASSERT_EQ(load_rules({check_rule(1).subject_condition(1).policy_modes(1).user_names(u"*").level_mode(c.mode).level(
                  c.rule_level)}),
              STATUS_SUCCESS);
    EXPECT_EQ(decided_by(1, user(access_token_records::RecordBuilder().user_name(u"u").level(c.user_level))),
              c.passes ? 1u : 0u);
  }
}

TEST_F(AccessCheckSubjectTest, AnonymousLevelIsThePeerLevelWhenAsked) {
  struct Case {
    uint32_t mode;
    UCHAR use_peer_level;
    bool passes;
  };
  // Rule level 3, "lower passes"; the peer level is 2, an anonymous subject's level otherwise 0.
  const Case cases[] = {{0x5, 0, true},        {0x3, 0, false}, {0x3 | 0x10, 0, false},
                        {0x5 | 0x10, 0, true}, {0x3, 1, false}, {0x7, 1, true}};
  // The anonymous level is 0 unless bit 4 of the mode or use_peer_level in the request makes it
  // the peer level 2. Against rule level 3, 0x5 passes with 0 as lower, 0x13 fails because 2 is
  // not equal, and 0x15 passes with 2 as lower; 0x7 with the flag also passes, as lower.
  request_.peer_level = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mode << " " << int{c.use_peer_level});
    ASSERT_EQ(load_rules({check_rule(1)
                              .subject_condition(1)
                              .policy_modes(1)
                              .subject_identifiers({check_identifier(2)})
                              .level_mode(c.mode)
                              .level(3)}),
              STATUS_SUCCESS);
    request_.use_peer_level = c.use_peer_level;
    EXPECT_EQ(decided_by(1), c.passes ? 1u : 0u);
  }
  // A peer level of 3 equals the rule's, so bit 4 together with the equal bit now passes.
  request_.peer_level = 3;
  ASSERT_EQ(load_rules({check_rule(1)
                            .subject_condition(1)
                            .policy_modes(1)
                            .subject_identifiers({check_identifier(2)})
                            .level_mode(0x13)
                            .level(3)}),
            STATUS_SUCCESS);
  request_.use_peer_level = 0;
  EXPECT_EQ(decided_by(1), 1u) << "bit 4 takes the peer level 3, equal to the rule's";
}

// ---- Schedules: the clock starts on Sunday 2026-12-13 at 09:00 UTC

class AccessCheckScheduleTest : public AccessCheckTest {
 protected:
  // Starts the simulated clock at the Sunday 09:00 UTC named above; the tests move it forward with
  // advance().
  km::control::KernelConfig kernel_config() const override {
    km::control::KernelConfig config;
    TIME_FIELDS fields = {2026, 12, 13, 9, 0, 0, 0, 0};
    LARGE_INTEGER time;
    // EXPECT rather than ASSERT, because gtest's fatal assertions only work in functions returning
    // void.
    EXPECT_TRUE(RtlTimeFieldsToTime(&fields, &time));
    config.clock.system_time_at_start = time.QuadPart;
    return config;
  }
};

TEST_F(AccessCheckScheduleTest, WindowBoundsAndSunday) {
  // A window is {day, start hour, start minute, end hour, end minute}; the checks show day 0 is
  // Monday and day 6 is Sunday. Rule 3's windows are day 2 all day and Monday at exactly 17:31.
  ASSERT_EQ(load_rules({check_rule(1).schedule({{0, 8, 0, 17, 30}}), check_rule(2).schedule({{6, 9, 0, 9, 0}}),
                        check_rule(3).schedule({{2, 0, 0, 23, 59}, {0, 17, 31, 17, 31}})}),
            STATUS_SUCCESS);
  EXPECT_EQ(decided_by(1), 2u) << "Sunday 09:00: day 6, not day 0";
  advance(platform::seconds(60));
  EXPECT_EQ(decided_by(1), 0u) << "Sunday 09:01: past the end of day 6's window";
  // (22 * 60 + 58) minutes after Sunday 09:01 is Monday 07:59.
  advance(platform::seconds((22 * 60 + 58) * 60));
  EXPECT_EQ(decided_by(1), 0u) << "Monday 07:59";
  advance(platform::seconds(60));
  EXPECT_EQ(decided_by(1), 1u) << "Monday 08:00: the start is inclusive";
  // 9 h 30 min after 08:00 is 17:30.
  advance(platform::seconds((9 * 60 + 30) * 60));
  EXPECT_EQ(decided_by(1), 1u) << "Monday 17:30: the end is inclusive";
  advance(platform::seconds(59));
  // Times compare by whole minutes, so 17:30:59 is still inside a window ending at 17:30.
  EXPECT_EQ(decided_by(1), 1u) << "Monday 17:30:59: minutes count";
  advance(platform::seconds(1));
  EXPECT_EQ(decided_by(1), 3u) << "Monday 17:31: the first window fails, the next rule's second window takes it";
}

// ---- Connection lists

TEST_F(AccessCheckTest, ConnectionListsWithIncludePrecedenceAndTheInterfaceKey) {
  const Identifier g = check_identifier(0x47);
  const Identifier other = check_identifier(0x48);
  const Identifier ethernet = check_identifier(0xE0);
  const Identifier wifi = check_identifier(0xE1);
  struct Case {
    const char* why;
    uint32_t mode;
    std::vector<Identifier> include;
    std::vector<Identifier> exclude;
    Identifier connection;
    Identifier interface;
    bool passes;
  };
  // As the cases use them, mode 1 lets an empty include list hold every connection, mode 2 makes
  // an empty exclude list hold every connection, mode 4 lets an include match win over an exclude
  // match, and mode 6 combines 2 and 4. An entry matches by the connection ID or by the interface
  // ID.
  const Case cases[] = {
      {"included", 0, {g}, {}, g, ethernet, true},
      {"another connection", 0, {g}, {}, other, ethernet, false},
      {"mode 4: G decides", 4, {g}, {ethernet}, g, ethernet, true},
      {"mode 4: another connection over Ethernet", 4, {g}, {ethernet}, other, ethernet, false},
      {"mode 4: another connection elsewhere", 4, {g}, {ethernet}, other, wifi, true},
      {"mode 0: excluded by its interface", 0, {}, {ethernet}, other, ethernet, false},
      {"mode 1: an empty include list holds all", 1, {}, {ethernet}, other, wifi, true},
      {"mode 1, excluded by interface", 1, {}, {ethernet}, other, ethernet, false},
      {"mode 2: an empty exclude list holds all", 2, {g}, {}, g, wifi, false},
      {"mode 6: include over the empty exclude list", 6, {g}, {}, g, wifi, true},
      {"included by interface", 0, {ethernet}, {}, other, ethernet, true},
      {"both in lists: mode 0 excludes", 0, {g}, {g}, g, wifi, false},
      {"both in lists: mode 4 includes", 4, {g}, {g}, g, wifi, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    AccessRuleRecord rule = check_rule(1).connection_mode(c.mode);
    if (!c.include.empty()) rule.connection_include(c.include);
    if (!c.exclude.empty()) rule.connection_exclude(c.exclude);
    ASSERT_EQ(load_rules({rule}), STATUS_SUCCESS);
    // Both IDs go into the request as 16 raw bytes.
    std::memcpy(request_.connection_id, c.connection.data(), 16);
    std::memcpy(request_.interface_id, c.interface.data(), 16);
    EXPECT_EQ(decided_by(1), c.passes ? 1u : 0u);
  }
}

// ---- Outputs

TEST_F(AccessCheckTest, ARecordOutputWithoutClosureIsRefusedBeforeAnyRule) {
  ASSERT_EQ(load_rules({check_rule(1).payload_patterns({sd87::writer::text_pattern_item("x")})}), STATUS_SUCCESS);
  PreparedFacts facts;
  facts.payload = {'x'};
  // Outputs start as sentinels, so the test sees that the refusal still sets them: allowed to 1,
  // result to 0, and both pointers to null.
  UCHAR allowed = 9;
  ULONG result = 9;
  const UCHAR* record = &allowed;
  const UCHAR* actions = &allowed;
  // Asking for the record, or for the actions, without a closure to release them is refused before
  // the walk reads any rule.
  EXPECT_EQ(Config_AccessRule_CheckEx2(nullptr, service(), nullptr, 1, &request_, nullptr, facts.get(), &allowed,
                                       &result, &record, nullptr, nullptr),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Config_AccessRule_CheckEx2(nullptr, service(), nullptr, 1, &request_, nullptr, facts.get(), &allowed,
                                       &result, nullptr, &actions, nullptr),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(facts.calls[AccessCheckFetchPayload], 0) << "no rule was read";
  EXPECT_EQ(allowed, 1);
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(record, nullptr);
  EXPECT_EQ(actions, nullptr);
}

TEST_F(AccessCheckTest, ArgumentsThatCannotBeChecked) {
  ASSERT_EQ(load_rules({check_rule(1)}), STATUS_SUCCESS);
  UCHAR allowed = 0;
  // In order, the refused calls have no allowed output, no service entry, no request, and finally
  // a request whose remote address is null.
  EXPECT_EQ(Config_AccessRule_CheckEx2(nullptr, service(), nullptr, 1, &request_, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, nullptr),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Config_AccessRule_CheckEx2(nullptr, nullptr, nullptr, 1, &request_, nullptr, nullptr, &allowed, nullptr,
                                       nullptr, nullptr, nullptr),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Config_AccessRule_CheckEx2(nullptr, service(), nullptr, 1, nullptr, nullptr, nullptr, &allowed, nullptr,
                                       nullptr, nullptr, nullptr),
            STATUS_INVALID_PARAMETER);
  request_.remote = nullptr;
  EXPECT_EQ(Config_AccessRule_CheckEx2(nullptr, service(), nullptr, 1, &request_, nullptr, nullptr, &allowed, nullptr,
                                       nullptr, nullptr, nullptr),
            STATUS_INVALID_PARAMETER);
}

TEST_F(AccessCheckTest, TheMatchHandsOutItsRecordAndActionsUntilTheClosureRuns) {
  const Identifier id = check_identifier(0xAB, 0xCD);
  // Rule 7 denies through action(2) and carries an actions block with a rule ID and flags 1.
  ASSERT_EQ(load_rules({check_rule(7).action(2).actions(RuleActionsRecord().rule_id(id).flags(1)).group_id(77)}),
            STATUS_SUCCESS);
  // true makes check() ask for the record and actions, with a closure to release them.
  Outcome outcome = check(1, nullptr, nullptr, nullptr, true);
  ASSERT_EQ(outcome.status, STATUS_SUCCESS);
  EXPECT_EQ(outcome.allowed, 0);
  EXPECT_EQ(outcome.result, 7u);
  ASSERT_NE(outcome.record, nullptr);
  ASSERT_NE(outcome.actions, nullptr);
  ASSERT_NE(outcome.closure.routine, nullptr);
  // Two refreshes replace the snapshot; the outputs still read as before.
  ASSERT_EQ(load_rules({check_rule(8)}), STATUS_SUCCESS);
  ASSERT_EQ(load_rules({}), STATUS_SUCCESS);
  // The record and actions still read rule 7's values after two refreshes replaced the snapshot,
  // because the check's closure holds it until the closure runs.
  EXPECT_EQ(read_le32(outcome.record + kAccessRuleResultOffset), 7u);
  EXPECT_EQ(std::memcmp(outcome.actions, id.data(), 16), 0);
  EXPECT_EQ(outcome.actions[kRuleActionsFlagsOffset], 1);
  CfgReleaseClosure_Run(&outcome.closure);
  EXPECT_EQ(outcome.closure.routine, nullptr);

  // Without a block only the record goes out; without either output no closure is needed.
  ASSERT_EQ(load_rules({check_rule(9)}), STATUS_SUCCESS);
  // Rule 9 has no actions block, so only the record goes out, and a closure still comes with it.
  outcome = check(1, nullptr, nullptr, nullptr, true);
  EXPECT_NE(outcome.record, nullptr);
  EXPECT_EQ(outcome.actions, nullptr);
  EXPECT_NE(outcome.closure.routine, nullptr);
  CfgReleaseClosure_Run(&outcome.closure);
  UCHAR allowed = 0;
  ULONG result = 0;
  // With neither output asked for, the check succeeds without any closure.
  EXPECT_EQ(Config_AccessRule_CheckEx2(nullptr, service(), nullptr, 1, &request_, nullptr, nullptr, &allowed, &result,
                                       nullptr, nullptr, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(result, 9u);
}

TEST_F(AccessCheckTest, AGivenSnapshotIsTheCallersAndGetsNoClosure) {
  ASSERT_EQ(load_rules({check_rule(4)}), STATUS_SUCCESS);
  AuthModCfg* cfg = nullptr;
  // Takes a hold on the snapshot with rule 4 before the next load makes rule 5 active.
  ASSERT_EQ(Config_Get_Active_Cfg(&cfg), STATUS_SUCCESS);
  ASSERT_EQ(load_rules({check_rule(5)}), STATUS_SUCCESS);
  UCHAR allowed = 0;
  ULONG result = 0;
  const UCHAR* record = nullptr;
  CfgReleaseClosure closure = {};
  // Given cfg, the check walks that older snapshot; the caller already holds it, so no closure is
  // handed out.
  EXPECT_EQ(Config_AccessRule_CheckEx2(cfg, service(), nullptr, 1, &request_, nullptr, nullptr, &allowed, &result,
                                       &record, nullptr, &closure),
            STATUS_SUCCESS);
  EXPECT_EQ(result, 4u) << "the older snapshot";
  EXPECT_NE(record, nullptr);
  EXPECT_EQ(closure.routine, nullptr);
  // Ends the hold taken above, and later checks use the active snapshot.
  Config_Release_Cfg(&cfg);
  EXPECT_EQ(decided_by(1), 5u);
}

// ---- The expression step of a rule

TEST_F(AccessCheckTest, TheExpressionStepOfARule) {
  struct Case {
    const char* expression;  // null: none
    bool holds;
  };
  const Case cases[] = {{nullptr, true}, {"(eq (i32 1) (i32 1))", true}, {"(eq (i32 1) (i32 2))", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression != nullptr ? c.expression : "none");
    AccessRuleRecord record = check_rule(1);
    if (c.expression != nullptr) record.expression(c.expression);
    // The rule object is built straight from the record bytes, not through a loaded snapshot.
    const Bytes payload = record.build();
    AccessRule* rule = nullptr;
    ULONG bits = 0;
    ASSERT_EQ(AccessRule_CreateFromRecord(payload.data(), &rule, &bits), STATUS_SUCCESS);
    AccessCheckCallbacks callbacks = {};
    // A zeroed callback block is enough for a constant expression, whose outcome is then the
    // comparison's; a rule without an expression always holds.
    EXPECT_EQ(LangExpressionEvaluateTree(rule->expression, &callbacks) != FALSE, c.holds);
    EXPECT_EQ(LangExpressionEvaluateTree(rule->expression, nullptr) != FALSE, c.expression == nullptr)
        << "no callbacks, no accessors";
    // Drops the reference the create call handed out.
    obj_release(rule);
  }
}

// ---- The wrappers

TEST_F(AccessCheckTest, CheckExNamesTheServiceByName) {
  ASSERT_EQ(load_rules({check_rule(3)}), STATUS_SUCCESS);
  UCHAR allowed = 0;
  ULONG result = 0;
  // CheckEx looks the service up by name; an unknown name fails with STATUS_UNSUCCESSFUL.
  EXPECT_EQ(Config_AccessRule_CheckEx(kCheckService, nullptr, 1, &request_, nullptr, nullptr, &allowed, &result,
                                      nullptr, nullptr, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(result, 3u);
  EXPECT_EQ(Config_AccessRule_CheckEx(u"NoSuchService", nullptr, 1, &request_, nullptr, nullptr, &allowed, &result,
                                      nullptr, nullptr, nullptr),
            STATUS_UNSUCCESSFUL);
}

TEST_F(AccessCheckTest, CheckByTokenWithAnUnknownTokenIsAnonymousAndReports) {
  ASSERT_EQ(
      load_rules({check_rule(1).subject_condition(1).policy_modes(1).user_names(u"alice").action(2),
                  check_rule(2).action(2).actions(RuleActionsRecord().flags(0x9)), check_rule(3).directions({3})}),
      STATUS_SUCCESS);
  // Both fields start at 5, so the test sees each one written.
  AccessCheckVerdict verdict = {5, 5};
  // No token 424242 was created, so the check logs and continues anonymously. Rule 1 needs a named
  // user and fails; rule 2 then denies, with an actions block whose flags 0x9 set report to 1.
  EXPECT_EQ(Config_AccessRule_Check(kCheckService, nullptr, 1, &local_, &remote_, 424242, nullptr, &verdict),
            STATUS_SUCCESS);
  EXPECT_EQ(logged("ACCESS_CHECK: AccessToken 424242 not found - processing as anonymous"), 1u);
  EXPECT_EQ(verdict.allowed, 0) << "the second rule: the first names alice, who is not there";
  EXPECT_EQ(verdict.report, 1);
  // A known token is the user; a rule without a block reports nothing.
  const access_token_records::Bytes alice = access_token_records::RecordBuilder().user_name(u"alice").build();
  ULONG64 id = 0;
  // With this user known, rule 1 matches; it denies and, having no actions block, reports nothing.
  ASSERT_EQ(CreateNewAccessToken(reinterpret_cast<const AccessTokenRecord*>(alice.data()), &id), STATUS_SUCCESS);
  EXPECT_EQ(Config_AccessRule_Check(kCheckService, nullptr, 1, &local_, &remote_, id, nullptr, &verdict),
            STATUS_SUCCESS);
  EXPECT_EQ(verdict.allowed, 0);
  EXPECT_EQ(verdict.report, 0);
  // Code 3 is served only by rule 3, which allows.
  EXPECT_EQ(Config_AccessRule_Check(kCheckService, nullptr, 3, &local_, &remote_, 0, nullptr, &verdict),
            STATUS_SUCCESS);
  EXPECT_EQ(verdict.allowed, 1);
  // An unknown service fails and leaves the verdict allowing and not reporting.
  EXPECT_EQ(Config_AccessRule_Check(u"NoSuchService", nullptr, 1, &local_, &remote_, 0, nullptr, &verdict),
            STATUS_UNSUCCESSFUL);
  EXPECT_EQ(verdict.allowed, 1);
  EXPECT_EQ(verdict.report, 0);
  // A null verdict is refused.
  EXPECT_EQ(Config_AccessRule_Check(kCheckService, nullptr, 1, &local_, &remote_, 0, nullptr, nullptr),
            STATUS_INVALID_PARAMETER);
  // Deletes the token created above so it does not remain for later tests.
  EXPECT_EQ(DeleteAccessTokenByID(id), STATUS_SUCCESS);
}

TEST_F(AccessCheckTest, CheckByTokenTakesTheEtherTypeFromTheLocalFamily) {
  AccessCheckVerdict verdict = {};
  const NetAddr local6 = net_addr("2001:db8::1");
  // Rule 6 denies IPv6 only, so a denial shows that the ether type was taken from the local
  // address's family.
  ASSERT_EQ(load_rules({check_rule(6).ether_type(kEtherTypeIPv6).action(2)}), STATUS_SUCCESS);
  ASSERT_EQ(Config_AccessRule_Check(kCheckService, nullptr, 1, &local6, &remote_, 0, nullptr, &verdict),
            STATUS_SUCCESS);
  EXPECT_EQ(verdict.allowed, 0) << "IPv6 by the local address";
  ASSERT_EQ(Config_AccessRule_Check(kCheckService, nullptr, 1, &local_, &remote_, 0, nullptr, &verdict),
            STATUS_SUCCESS);
  EXPECT_EQ(verdict.allowed, 1) << "IPv4";
}

TEST_F(AccessCheckTest, ThereAreRulesWithSuchService) {
  // A name that was never registered has no rules.
  EXPECT_EQ(Config_AccessRule_CheckThereAreRulesWithSuchSvcID(u"NeverRegistered"), 0);
  // The rule's service name decides which name reports rules, and its directions do not make other
  // names report. Loading a new set replaces the old one, so SMBFolders reports none after the
  // Custom set.
  ASSERT_EQ(load_rules({check_rule(1).service(u"SMBFolders").directions({1})}), STATUS_SUCCESS);
  EXPECT_EQ(Config_AccessRule_CheckThereAreRulesWithSuchSvcID(u"SMBFolders"), 1);
  EXPECT_EQ(Config_AccessRule_CheckThereAreRulesWithSuchSvcID(u"Pipes"), 0);
  EXPECT_EQ(Config_AccessRule_CheckThereAreRulesWithSuchSvcID(u"Custom"), 0);
  ASSERT_EQ(load_rules({check_rule(1).service(u"Custom")}), STATUS_SUCCESS);
  EXPECT_EQ(Config_AccessRule_CheckThereAreRulesWithSuchSvcID(u"Custom"), 1);
  EXPECT_EQ(Config_AccessRule_CheckThereAreRulesWithSuchSvcID(u"SMBFolders"), 0);
}

}  // namespace
