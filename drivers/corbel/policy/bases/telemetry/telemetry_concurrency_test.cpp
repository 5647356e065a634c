// The telemetry bases under concurrent use: checks at DISPATCH_LEVEL on several threads, each on the
// snapshot it took, while configuration refreshes reload the base under them.

#include <gtest/gtest.h>

#include <atomic>

#include "km/irql.h"
#include "km/status.h"
#include "policy/bases/telemetry/telemetry_bases.h"
#include "telemetry_test_support.h"
#include "testing/corbel/corbel_fixture.h"
#include "testing/corbel/held_cfg.h"
#include "testing/kernel/background_thread.h"

namespace {

using namespace telemetry_testing;

class WinTMBasesConcurrencyTest : public corbel_testing::CorbelTest {};

// Refreshes alternate between a base in tails form, one in chains form (both listing the same
// address and names), and a configuration that turns the bases off (the load empties the base).
// Each snapshot a checker holds answers as its base says, and stays whole until it is let go.
TEST_F(WinTMBasesConcurrencyTest, ChecksAtDispatchLevelSeeWholeBasesWhileRefreshesReplaceThem) {
  const auto blob = [](TrieForm form) {
    return ContainerBuilder()
        .add(TelemetryAddressListRecord().name("hosts").ipv4_ranges({{ipv4("198.51.100.0"), ipv4("198.51.100.255")}}))
        .add(dns_list("names", {{"example", kExact | kEnd}, {"a.example", kExact}}, form))
        .build();
  };
  const Bytes tails = blob(TrieForm::Tails);
  const Bytes chains = blob(TrieForm::Chains);
  publish(kBaseName, tails);
  publish_configuration(kConfigName, kAllChecks, 0x06);
  ASSERT_EQ(Config_Refresh(), STATUS_SUCCESS);

  std::atomic<bool> done{false};
  std::atomic<int> faults{0};
  const auto check = [&] {
    do {
      AuthModCfg* cfg = nullptr;
      if (Config_Get_Active_Cfg(&cfg) != STATUS_SUCCESS) faults.fetch_add(1);
      const WinTMBases* base = WinTMBases_OfConfig(cfg);
      const bool listing = base != nullptr && base->entry_count == 2;
      KIRQL previous = 0;
      KeRaiseIrql(DISPATCH_LEVEL, &previous);
      const Answer address = check_address(cfg, "198.51.100.9");
      const Answer name = check_name(cfg, "b.a.example");
      const Answer other = check_name(cfg, "example.org");
      KeLowerIrql(previous);
      const Answer expected_address = listing ? listed(0x06, "hosts") : allowed();
      const Answer expected_name = listing ? listed(0x06, "names") : allowed();
      if (address != expected_address || name != expected_name || other != allowed()) faults.fetch_add(1);
      Config_Release_Cfg(&cfg);
    } while (!done.load());
  };
  {
    testing_support::BackgroundThread checker_a(check);
    testing_support::BackgroundThread checker_b(check);
    testing_support::BackgroundThread checker_c(check);
    testing_support::BackgroundThread refresher([&] {
      for (int round = 0; round < 24; ++round) {
        publish(round % 2 == 0 ? kOtherName : kBaseName, round % 2 == 0 ? chains : tails);
        const bool off = round % 3 == 1;
        publish_configuration(round % 2 == 0 ? kOtherConfigName : kConfigName, off ? 0x06 : kAllChecks, 0x06);
        if (Config_Refresh() != STATUS_SUCCESS) faults.fetch_add(1);
      }
      done.store(true);
    });
  }
  EXPECT_EQ(faults.load(), 0);
  // The last round turned the bases on.
  corbel_testing::HeldCfg last;
  EXPECT_EQ(check_name(last.get(), "b.a.example"), listed(0x06, "names"));
}

}  // namespace
