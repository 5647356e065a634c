#include "corbel/driver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/auto_init.h"
#include "km/rtl.h"
#include "km/status.h"
#include "testing/kernel_fixture.h"

namespace {

using CorbelDriverTest = testing_support::KernelTest;

TEST(CorbelOrderTest, EveryRegistrationIsListedInStartUpOrder) {
  EXPECT_EQ(gGviOrder.steps.size(), 45u);
  GviOrderProblems problems;
  gvi_check_order(&problems);
  EXPECT_EQ(problems.count, 0u) << problems.text;
}

TEST(CorbelOrderTest, KindsListTheirItems) {
  struct Expected {
    const char* kind;
    size_t items;
  };
  for (Expected expected : {Expected{"gvMemUtilsFixedAllocs", 43}, Expected{"gvHashLists", 13},
                            Expected{"gvDeferredThreads", 4}, Expected{"gvSubscriptionPoints", 4},
                            Expected{"gvThreadPools", 1}}) {
    size_t found = 0;
    for (const GviKindOrder& kind : gGviOrder.kinds) {
      if (std::strcmp(kind.kind, expected.kind) == 0) found = kind.items.size();
    }
    EXPECT_EQ(found, expected.items) << expected.kind;
  }
}

TEST(CorbelDriverEntryTest, RefusesToStartAsADriverAndReportsItsVersion) {
  EXPECT_EQ(DriverEntry(nullptr, nullptr), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(CommonDrv_Version(), 0x2000000u);
}

TEST_F(CorbelDriverTest, LoadsAndUnloadsCleanly) {
  UNICODE_STRING path;
  RtlInitUnicodeString(&path, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Corbel");
  ASSERT_EQ(DllInitialize(&path), STATUS_SUCCESS);
  EXPECT_EQ(DllUnload(), STATUS_SUCCESS);
}

TEST_F(CorbelDriverTest, UnloadRefusesWhileBlockedAndTouchesNothing) {
  UNICODE_STRING path;
  RtlInitUnicodeString(&path, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Corbel");
  ASSERT_EQ(DllInitialize(&path), STATUS_SUCCESS);
  DllUnloadBlocked = 1;
  EXPECT_EQ(DllUnload(), STATUS_NOT_SUPPORTED);
  DllUnloadBlocked = 0;
  EXPECT_EQ(DllUnload(), STATUS_SUCCESS);
}

}  // namespace
