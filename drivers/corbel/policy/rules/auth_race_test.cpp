// Authentication checks and server-policy lookups at DISPATCH_LEVEL on several threads while the
// configuration is refreshed: each answer comes whole from one snapshot, and copies stay readable.

#include <gtest/gtest.h>

#include "base/registry.h"
#include "common/bytes.h"
#include "corbel/auth_rules.h"
#include "corbel/driver.h"
#include "km/status.h"
#include "rules_test_support.h"
#include "sd87/auth_rule_writer.h"
#include "testing/sd87/net_addr.h"

// A namespace of its own: the tests build as one unit with the other tests of the folder.
namespace auth_race_test {
namespace {

using sd87::writer::AuthBlock;
using sd87::writer::AuthRuleRecord;
using sd87::writer::ContainerBuilder;
using sd87::writer::ServerAuthPolicyRecord;
using sd87_testing::ConditionBuilder;
using sd87_testing::net_addr;

constexpr char kValueA[] = "{00000000-0000-0000-0000-0000000000A1}";
constexpr char kValueB[] = "{00000000-0000-0000-0000-0000000000B2}";
constexpr int kLookupRounds = 200;
constexpr int kRefreshRounds = 20;

// Generation `n` (1 or 2): a rule whose first block's u16 and whose required value are n, and a
// policy whose packet value is n.
sd87::writer::Bytes generation(uint16_t n) {
  const NetAddrCondition server = ConditionBuilder::exact("10.0.0.1");
  return ContainerBuilder()
      .add(AuthRuleRecord()
               .service(u"NDIS_Auth")
               .first(server)
               .second(ConditionBuilder::any())
               .required(static_cast<uint8_t>(n))
               .first_block(AuthBlock{{}, n}))
      .add(ServerAuthPolicyRecord().server(server).packet_value(n))
      .build();
}

// One check and one lookup: the check's required value and block come from the same rule, and
// the policy copy holds one of the two generations' values.
bool look_up() {
  const NetAddr server = net_addr("10.0.0.1", 445, 6);
  const NetAddr client = net_addr("10.0.0.2", 50000, 6);
  UCHAR required = 0;
  AuthParameterBlock block = {};
  const NTSTATUS check = Config_AuthRule_Is_Auth_Required2(nullptr, reinterpret_cast<PCWSTR>(u"NDIS_Auth"), nullptr,
                                                           &server, &client, 0, 0, &required, nullptr, &block, nullptr);
  UCHAR* policy = nullptr;
  const NTSTATUS lookup = Config_ServerAuthPolicy_LookupByAddresses(nullptr, &server, &policy);
  bool consistent = check == STATUS_SUCCESS && (required == 1 || required == 2) && block.value == required;
  if (lookup != STATUS_SUCCESS || policy == nullptr) {
    consistent = false;
  } else {
    const ULONG64 value = read_le64(policy + kServerAuthPolicyPacketValueOffset);
    consistent = consistent && (value == 1 || value == 2);
  }
  Config_ServerAuthPolicy_Free(&policy);
  return consistent;
}

class AuthRaceTest : public rules_testing::PublishingTest {};

TEST_F(AuthRaceTest, LookupsOnSeveralThreadsDuringRefreshes) {
  ASSERT_EQ(platform::registry().put_binary(kCorbelParametersKeyUtf8, kValueA, generation(1)), platform::RegStatus::Ok);
  ASSERT_EQ(platform::registry().put_binary(kCorbelParametersKeyUtf8, kValueB, generation(2)), platform::RegStatus::Ok);
  ASSERT_EQ(platform::registry().put_sz(kCorbelParametersKeyUtf8, "USN", kValueA), platform::RegStatus::Ok);
  ASSERT_EQ(Config_Refresh(), STATUS_SUCCESS);
  const rules_testing::RefreshRace race =
      rules_testing::race_reads_against_refreshes(kValueA, kValueB, kRefreshRounds, kLookupRounds, 3, look_up);
  EXPECT_EQ(race.refresh_failures, 0);
  for (size_t n = 0; n < race.reads.size(); ++n) {
    EXPECT_GE(race.reads[n], kLookupRounds);
    EXPECT_EQ(race.wrong[n], 0);
  }
}

}  // namespace
}  // namespace auth_race_test
