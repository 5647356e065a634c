/*
 * Runs the shared expect_sound_order check against the driver's order list.
 */
#include "testing/common/order_test_support.h"

namespace {

TEST(GatrelOrderTest, ListsEveryRegistrationInStartUpOrder) { order_testing::expect_sound_order(); }

}  // namespace
