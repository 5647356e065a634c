/*
 * Checks Corbel's library entry points: the start-up order table, that DriverEntry refuses while
 * CommonDrv_Version reports a fixed value, and that DllInitialize followed by DllUnload succeeds,
 * including when DllUnloadBlocked turns an unload away first.
 */
#include "corbel/driver.h"

#include <gtest/gtest.h>

#include <string>

#include "km/rtl.h"
#include "km/status.h"
#include "testing/common/order_test_support.h"
#include "testing/kernel/kernel_fixture.h"

namespace {

using CorbelDriverTest = testing_support::KernelTest;

TEST(CorbelOrderTest, ListsEveryRegistrationInStartUpOrder) { order_testing::expect_sound_order(); }

TEST(CorbelDriverEntryTest, RefusesToStartAsADriverAndReportsItsVersion) {
  EXPECT_EQ(DriverEntry(nullptr, nullptr), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(CommonDrv_Version(), 0x2000000u);
}

TEST_F(CorbelDriverTest, LoadsAndUnloadsCleanly) {
  UNICODE_STRING path;
  RtlInitUnicodeString(&path, kCorbelServiceKey);
  ASSERT_EQ(DllInitialize(&path), STATUS_SUCCESS);
  EXPECT_EQ(DllUnload(), STATUS_SUCCESS);
}

TEST_F(CorbelDriverTest, UnloadRefusesWhileBlockedAndTouchesNothing) {
  UNICODE_STRING path;
  RtlInitUnicodeString(&path, kCorbelServiceKey);
  ASSERT_EQ(DllInitialize(&path), STATUS_SUCCESS);
  // While the flag is set, DllUnload returns before process_auto_cleanup, so the later unload
  // still finds everything loaded.
  DllUnloadBlocked = 1;
  EXPECT_EQ(DllUnload(), STATUS_NOT_SUPPORTED);
  DllUnloadBlocked = 0;
  EXPECT_EQ(DllUnload(), STATUS_SUCCESS);
}

}  // namespace
