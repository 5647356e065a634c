// The authentication check: which rule answers (deferred rules, masks, conditions, service names,
// object names, address families), what it answers, and the shortcuts of option 16 and of the
// snapshot's mandatory-rule bit.

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "corbel/auth_rules.h"
#include "corbel/options.h"
#include "km/status.h"
#include "rules_test_support.h"
#include "sd87/auth_rule_writer.h"
#include "testing/sd87/net_addr.h"

// A namespace of its own: the tests build as one unit with the other tests of the folder.
namespace auth_check_test {
namespace {

using sd87::writer::AuthBlock;
using sd87::writer::AuthRuleRecord;
using sd87::writer::ConfigInformationRecord;
using sd87::writer::ContainerBuilder;
using sd87::writer::CurrentServerPolicyRecord;
using sd87_testing::ConditionBuilder;
using sd87_testing::net_addr;

const NetAddrCondition kLan = ConditionBuilder::masked("10.0.0.0", "255.0.0.0").ports(445, 445);
const NetAddrCondition kOffice = ConditionBuilder::masked("192.168.1.0", "255.255.255.0");
const NetAddrCondition kAnywhere = ConditionBuilder::any();

// Rules are told apart by their second parameter block's u16; every rule has one.
AuthRuleRecord rule(uint16_t id, uint8_t required = 1, uint32_t flags = 0) {
  // Every rule defaults to service NDIS_Auth, any first address and kLan as the second condition,
  // so the default query matches it. Its id is placed in the second block, which ask reports as
  // the answering rule.
  return AuthRuleRecord()
      .service(u"NDIS_Auth")
      .first(kAnywhere)
      .second(kLan)
      .required(required)
      .flags(flags)
      .second_block(AuthBlock{{}, id});
}

struct Query {
  std::u16string service = u"NDIS_Auth";
  std::optional<std::u16string> object;
  // Defaults that match rule(): the first address passes kAnywhere and the second passes kLan.
  NetAddr first = net_addr("172.16.0.1", 50000, 6);
  NetAddr second = net_addr("10.1.2.3", 445, 6);
  ULONG required_flags = 0;
  ULONG excluded_flags = 0;
};

struct Answer {
  UCHAR required;
  ULONG flags;
  uint16_t rule;         // the answering rule's id, 0 for none
  uint16_t first_block;  // the first block's u16, 0 when absent
};

// All four fields must agree, so a case checks the required byte, the flags, which rule answered
// and the first block together.
bool operator==(const Answer& a, const Answer& b) {
  return a.required == b.required && a.flags == b.flags && a.rule == b.rule && a.first_block == b.first_block;
}

std::ostream& operator<<(std::ostream& out, const Answer& a) {
  return out << "{required " << int{a.required} << ", flags " << a.flags << ", rule " << a.rule << ", first block "
             << a.first_block << "}";
}

// Each helper starts from the default query and changes one field, so a case differs from the
// matching default in exactly what it names.
Query with_second(NetAddr address) {
  Query query;
  query.second = address;
  return query;
}

Query with_first(NetAddr address) {
  Query query;
  query.first = address;
  return query;
}

Query of_service(std::u16string service) {
  Query query;
  query.service = std::move(service);
  return query;
}

Query with_object(std::optional<std::u16string> object) {
  Query query;
  query.object = std::move(object);
  return query;
}

Query with_masks(ULONG required_flags, ULONG excluded_flags) {
  Query query;
  query.required_flags = required_flags;
  query.excluded_flags = excluded_flags;
  return query;
}

class AuthCheckTest : public rules_testing::PublishingTest {
 protected:
  // Each load builds a fresh container with a configuration-information record and a current
  // server policy in the given mode, then the rules in vector order; that order is the walk order
  // of the check.
  NTSTATUS load_rules(const std::vector<AuthRuleRecord>& rules, uint32_t policy_mode = 0) {
    ContainerBuilder container;
    container.add(ConfigInformationRecord()).add(CurrentServerPolicyRecord().policy_mode(policy_mode));
    for (const auto& record : rules) container.add(record);
    return load(container.build());
  }

  static Answer ask(const Query& query, AuthModCfg* cfg = nullptr) {
    std::u16string service = query.service;
    std::u16string object = query.object.value_or(u"");
    // Lengths are in bytes, two per UTF-16 unit. The counted string is passed only when an object
    // is set, so nullopt exercises a null name and u"" exercises an empty counted one.
    UNICODE_STRING counted = {static_cast<USHORT>(object.size() * 2), static_cast<USHORT>(object.size() * 2),
                              reinterpret_cast<PWCH>(object.data())};
    // The 0xEE fillers make any output left unwritten visible, because every given output must be
    // overwritten even when no rule answers.
    UCHAR required = 0xEE;
    ULONG flags = 0xEEEEEEEE;
    AuthParameterBlock first_block;
    AuthParameterBlock second_block;
    std::memset(&first_block, 0xEE, sizeof first_block);
    std::memset(&second_block, 0xEE, sizeof second_block);
    EXPECT_EQ(Config_AuthRule_Is_Auth_Required2(cfg, reinterpret_cast<PCWSTR>(service.c_str()),
                                                query.object ? &counted : nullptr, &query.first, &query.second,
                                                query.required_flags, query.excluded_flags, &required, &flags,
                                                &first_block, &second_block),
              STATUS_SUCCESS);
    // The writer builds every block with zero bytes, so a non-zero byte means a block was not
    // copied whole from a rule or a filler survived.
    const AuthParameterBlock zero = {};
    if (std::memcmp(first_block.bytes, zero.bytes, sizeof zero.bytes) != 0) {
      ADD_FAILURE() << "first block's bytes";
    }
    if (std::memcmp(second_block.bytes, zero.bytes, sizeof zero.bytes) != 0) {
      ADD_FAILURE() << "second block's bytes";
    }
    // The second block's value is the answering rule's id, or 0 when nothing answered; the first
    // block's value is 0 unless the rule carries one.
    return {required, flags, second_block.value, first_block.value};
  }
};

struct CheckCase {
  const char* why;
  std::vector<AuthRuleRecord> rules;
  Query query;
  Answer answer;
};

std::vector<CheckCase> check_cases() {
  constexpr ULONG kStrict = AUTH_RULE_STRICT_SECOND_ADDRESS;
  // With both bits and no first block the answer is forced to "not required"; with a first block
  // of value 77 the stored required byte comes back.
  constexpr ULONG kBoth = AUTH_RULE_STRICT_SECOND_ADDRESS | AUTH_RULE_NOT_REQUIRED_WITHOUT_FIRST_BLOCK;
  constexpr ULONG kDeferred = AUTH_RULE_DEFERRED;
  const AuthBlock first_block = {{}, 77};
  return {
      {"no rules", {}, {}, {0, 0, 0, 0}},
      {"one required rule", {rule(1)}, {}, {1, 0, 1, 0}},
      {"the first match answers", {rule(1, 0), rule(2)}, {}, {0, 0, 1, 0}},
      // Deferred rules.
      {"a deferred rule then a match not required", {rule(1, 1, kDeferred), rule(2, 0)}, {}, {1, kDeferred, 1, 0}},
      {"a deferred rule then a required match", {rule(1, 1, kDeferred), rule(2, 1)}, {}, {1, 0, 2, 0}},
      {"a deferred rule alone", {rule(1, 1, kDeferred)}, {}, {1, kDeferred, 1, 0}},
      {"the first of two deferred rules", {rule(1, 1, kDeferred), rule(2, 1, kDeferred)}, {}, {1, kDeferred, 1, 0}},
      {"a deferred rule not required is an ordinary rule", {rule(1, 0, kDeferred), rule(2)}, {}, {0, kDeferred, 1, 0}},
      // Address families.
      {"IPv6 on the first side", {rule(1)}, with_first(net_addr("2001:db8::1", 50000, 6)), {0, 0, 0, 0}},
      {"IPv6 on the second side",
       {rule(1).second(kAnywhere)},
       with_second(net_addr("2001:db8::1", 445, 6)),
       {0, 0, 0, 0}},
      {"IPv6 never matches a mandatory rule either",
       {rule(1, 1, AUTH_RULE_MANDATORY).second(kAnywhere)},
       with_second(net_addr("2001:db8::1", 445, 6)),
       {0, 0, 0, 0}},
      // The second address.
      {"0.0.0.0 on the right port", {rule(1)}, with_second(net_addr("0.0.0.0", 445, 6)), {1, 0, 1, 0}},
      {"0.0.0.0 on another port", {rule(1)}, with_second(net_addr("0.0.0.0", 80, 6)), {0, 0, 0, 0}},
      {"0.0.0.0 against a strict rule", {rule(1, 1, kStrict)}, with_second(net_addr("0.0.0.0", 445, 6)), {0, 0, 0, 0}},
      {"an address without a family", {rule(1)}, with_second(NetAddr{{}, 6, 445, 0}), {1, 0, 1, 0}},
      {"another network", {rule(1)}, with_second(net_addr("11.0.0.1", 445, 6)), {0, 0, 0, 0}},
      // Swapped conditions.
      {"conditions in order", {rule(1).first(kOffice)}, with_first(net_addr("192.168.1.9")), {1, 0, 1, 0}},
      {"swapped conditions",
       {rule(1, 1, AUTH_RULE_SWAPPED_CONDITIONS).first(kOffice)},
       [] {
         Query query;
         query.first = net_addr("10.0.0.5", 445, 6);
         query.second = net_addr("192.168.1.9", 3000, 6);
         return query;
       }(),
       {1, AUTH_RULE_SWAPPED_CONDITIONS, 1, 0}},
      {"swapped conditions against the addresses in order",
       {rule(1, 1, AUTH_RULE_SWAPPED_CONDITIONS).first(kOffice)},
       with_first(net_addr("192.168.1.9")),
       {0, 0, 0, 0}},
      // Service names.
      {"another service", {rule(1)}, of_service(u"NDIS_Other"), {0, 0, 0, 0}},
      {"a service name is compared on 15 characters",
       {rule(1).service(u"ABCDEFGHIJKLMNOP")},
       of_service(u"ABCDEFGHIJKLMNOQRST"),
       {1, 0, 1, 0}},
      {"15 characters of 16", {rule(1).service(u"ABCDEFGHIJKLMNOP")}, of_service(u"ABCDEFGHIJKLMNO"), {1, 0, 1, 0}},
      {"14 characters of 15", {rule(1).service(u"ABCDEFGHIJKLMNO")}, of_service(u"ABCDEFGHIJKLMN"), {0, 0, 0, 0}},
      {"service names keep their case", {rule(1)}, of_service(u"ndis_auth"), {0, 0, 0, 0}},
      // Masks.
      {"the required mask",
       {rule(1, 1, AUTH_RULE_DEFERRED), rule(2, 1, AUTH_RULE_MANDATORY | kStrict)},
       with_masks(AUTH_RULE_MANDATORY, 0),
       {1, AUTH_RULE_MANDATORY | kStrict, 2, 0}},
      {"every bit of the required mask", {rule(1, 1, AUTH_RULE_MANDATORY)}, with_masks(0x11, 0), {0, 0, 0, 0}},
      {"the excluded mask, as the connection manager asks",
       {rule(1, 1, kStrict), rule(2, 0)},
       with_masks(0, 1),
       {0, 0, 2, 0}},
      {"a mandatory question without a mandatory rule", {rule(1)}, with_masks(AUTH_RULE_MANDATORY, 0), {0, 0, 0, 0}},
      // Parameter blocks.
      {"flags 0x3 without the first block", {rule(1, 1, kBoth)}, {}, {0, kBoth, 1, 0}},
      {"flags 0x3 with the first block", {rule(1, 1, kBoth).first_block(first_block)}, {}, {1, kBoth, 1, 77}},
      {"flag 0x2 alone without the first block",
       {rule(1, 1, AUTH_RULE_NOT_REQUIRED_WITHOUT_FIRST_BLOCK)},
       {},
       {1, AUTH_RULE_NOT_REQUIRED_WITHOUT_FIRST_BLOCK, 1, 0}},
      {"the required value is handed on", {rule(1, 9).first_block(first_block)}, {}, {9, 0, 1, 77}},
      // Object names.
      {"no patterns, no object", {rule(1)}, {}, {1, 0, 1, 0}},
      {"no patterns, an empty object", {rule(1)}, with_object(u""), {1, 0, 1, 0}},
      {"no patterns, an object", {rule(1)}, with_object(u"share"), {0, 0, 0, 0}},
      {"patterns, a matching object", {rule(1).object_names(u"srv*|files")}, with_object(u"SRV01"), {1, 0, 1, 0}},
      {"patterns, the second alternative", {rule(1).object_names(u"srv*|files")}, with_object(u"Files"), {1, 0, 1, 0}},
      {"patterns, another object", {rule(1).object_names(u"srv*|files")}, with_object(u"docs"), {0, 0, 0, 0}},
      {"patterns, no object", {rule(1).object_names(u"srv*")}, {}, {0, 0, 0, 0}},
      {"a star, no object", {rule(1).object_names(u"*")}, {}, {1, 0, 1, 0}},
      {"unterminated patterns", {rule(1).object_names(u"a?c", false)}, with_object(u"abc"), {1, 0, 1, 0}},
  };
}

// Each case loads its own snapshot in place of the previous one. A failed load stops the test,
// because later answers would come from the wrong rules.
TEST_F(AuthCheckTest, WhichRuleAnswersAndWhat) {
  for (const CheckCase& c : check_cases()) {
    ASSERT_EQ(load_rules(c.rules), STATUS_SUCCESS) << c.why;
    EXPECT_EQ(ask(c.query), c.answer) << c.why;
  }
}

TEST_F(AuthCheckTest, Option16AnswersNotRequiredInPolicyModes1To3) {
  struct Case {
    ULONG option16;
    uint32_t mode;
    UCHAR required;
  };
  // With the option zero, or with modes 0 and 4, the check walks and rule(1) answers required 1.
  // Any non-zero option with mode 1 to 3, 7 included, answers 0.
  const Case cases[] = {{0, 1, 1}, {0, 2, 1}, {1, 0, 1}, {1, 1, 0}, {1, 2, 0}, {1, 3, 0}, {1, 4, 1}, {7, 2, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "option 16 = " << c.option16 << ", mode " << c.mode);
    // The option is set before the load, and the check reads it at ask time together with the
    // snapshot's policy mode.
    ASSERT_EQ(Option_Set_Value(OPTION_STATUS_16, sizeof c.option16, &c.option16), STATUS_SUCCESS);
    ASSERT_EQ(load_rules({rule(1)}, c.mode), STATUS_SUCCESS);
    EXPECT_EQ(ask({}).required, c.required);
  }
}

// old_cfg holds a reference to the first snapshot after the second load replaces it. Asking it
// still finds the required rule 1, while the active snapshot answers with rule 2, which is not
// required.
TEST_F(AuthCheckTest, AGivenSnapshotIsAskedInsteadOfTheActiveOne) {
  ASSERT_EQ(load_rules({rule(1)}), STATUS_SUCCESS);
  const rules_testing::HeldCfg old_cfg;
  ASSERT_EQ(load_rules({rule(2, 0)}), STATUS_SUCCESS);
  EXPECT_EQ(ask({}, old_cfg.get()), (Answer{1, 0, 1, 0}));
  EXPECT_EQ(ask({}), (Answer{0, 0, 2, 0}));
}

TEST_F(AuthCheckTest, TheConnectionManagersFormStoresOnlyTheOutputsGiven) {
  ASSERT_EQ(load_rules({rule(1, 1).first_block(AuthBlock{{}, 5})}), STATUS_SUCCESS);
  const NetAddr remote = net_addr("10.0.0.1", 445, 6);
  const NetAddr local = net_addr("172.16.0.1", 50000, 6);
  UCHAR required = 0;
  // The excluded mask 1 is the connection manager's question; a rule with flags 0 passes it, and
  // only the required byte is asked for.
  EXPECT_EQ(Config_AuthRule_Is_Auth_Required(reinterpret_cast<PCWSTR>(u"NDIS_Auth"), nullptr, &local, &remote, 0, 1,
                                             &required, nullptr, nullptr, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(required, 1);

  // A null service is refused, and the required output is still written as 0 over the earlier 1.
  EXPECT_EQ(
      Config_AuthRule_Is_Auth_Required(nullptr, nullptr, &local, &remote, 0, 0, &required, nullptr, nullptr, nullptr),
      STATUS_INVALID_PARAMETER);
  EXPECT_EQ(required, 0) << "the outputs are cleared on a refusal";
  // A null first address is refused in the same way as a null service.
  EXPECT_EQ(Config_AuthRule_Is_Auth_Required(reinterpret_cast<PCWSTR>(u"NDIS_Auth"), nullptr, nullptr, &remote, 0, 0,
                                             &required, nullptr, nullptr, nullptr),
            STATUS_INVALID_PARAMETER);
}

}  // namespace
}  // namespace auth_check_test
