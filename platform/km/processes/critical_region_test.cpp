// Critical and guarded regions: the per-thread counts, what KeAreApcsDisabled and
// KeAreAllApcsDisabled answer, and the bug checks of unbalanced regions.

#include "km/critical_region.h"

#include <gtest/gtest.h>

#include "km/control/process.h"
#include "km/irql.h"
#include "km/thread.h"
#include "testing/kernel/kernel_fixture.h"
#include "testing/kernel/process_fixtures.h"

namespace critical_region_testing {
namespace {

using RegionTest = testing_support::KernelTest;

// One call and what each query must answer right after it.
struct RegionStep {
  const char* what;
  void (*step)();
  BOOLEAN apcs_disabled;
  BOOLEAN all_apcs_disabled;
};

// A critical region sets only KeAreApcsDisabled. A guarded region sets both answers, and they stay
// set while its count is 1, even after both critical regions are left. Only leaving it brings both
// back to FALSE.
TEST_F(RegionTest, CountsNestAndAnswerPerKind) {
  const RegionStep steps[] = {
      {"enter critical", &KeEnterCriticalRegion, TRUE, FALSE},
      {"enter critical again", &KeEnterCriticalRegion, TRUE, FALSE},
      {"enter guarded", &KeEnterGuardedRegion, TRUE, TRUE},
      {"leave critical", &KeLeaveCriticalRegion, TRUE, TRUE},
      {"leave critical again", &KeLeaveCriticalRegion, TRUE, TRUE},
      {"leave guarded", &KeLeaveGuardedRegion, FALSE, FALSE},
  };
  EXPECT_FALSE(KeAreApcsDisabled());
  EXPECT_FALSE(KeAreAllApcsDisabled());
  for (const RegionStep& step : steps) {
    step.step();
    EXPECT_EQ(KeAreApcsDisabled(), step.apcs_disabled) << step.what;
    EXPECT_EQ(KeAreAllApcsDisabled(), step.all_apcs_disabled) << step.what;
  }
}

// KeAreAllApcsDisabled also counts an IRQL of APC_LEVEL or above, while KeAreApcsDisabled looks
// only at the two region counts.
TEST_F(RegionTest, ApcLevelDisablesEveryApcButIsNoRegion) {
  KIRQL old_irql;
  KeRaiseIrql(APC_LEVEL, &old_irql);
  EXPECT_TRUE(KeAreAllApcsDisabled());
  EXPECT_FALSE(KeAreApcsDisabled());
  KeLowerIrql(old_irql);
  EXPECT_FALSE(KeAreAllApcsDisabled());
}

// The counts live in each thread's record: the process thread starts at zero while the test thread
// is still inside its region.
TEST_F(RegionTest, RegionsBelongToTheirThread) {
  testing_support::TestProcess process(km::control::ProcessSpec{});
  KeEnterCriticalRegion();
  ASSERT_TRUE(km::control::run_in_process(process.get(), [] { EXPECT_FALSE(KeAreApcsDisabled()); }));
  EXPECT_TRUE(KeAreApcsDisabled());
  KeLeaveCriticalRegion();
}

using RegionDeathTest = RegionTest;

// Each death statement runs in its own child, so each starts with zero counts. A guarded region
// does not count toward leaving a critical one.
TEST_F(RegionDeathTest, LeavingWithoutEnteringStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(KeLeaveCriticalRegion(), "KeLeaveCriticalRegion without a region to leave");
  EXPECT_DEATH(KeLeaveGuardedRegion(), "KeLeaveGuardedRegion without a region to leave");
  EXPECT_DEATH(
      {
        KeEnterGuardedRegion();
        KeLeaveCriticalRegion();
      },
      "KeLeaveCriticalRegion without a region to leave");
}

// The body returns with one critical region still entered, which stops the kernel when the thread
// ends.
TEST_F(RegionDeathTest, AThreadEndingInsideARegionStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        testing_support::TestProcess process(km::control::ProcessSpec{});
        km::control::run_in_process(process.get(), [] { KeEnterCriticalRegion(); });
      },
      "a thread ended inside a critical or guarded region");
}

}  // namespace
}  // namespace critical_region_testing
