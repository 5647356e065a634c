#include "testing/common/order_test_support.h"

namespace {

TEST(GatrelOrderTest, ListsEveryRegistrationInStartUpOrder) {
  order_testing::expect_sound_order(52, {{"gvMemUtilsFixedAllocs", 71}, {"gvHashLists", 11},
                                         {"gvDeferredThreads", 11}, {"gvSubscriptionPoints", 1},
                                         {"gvThreadPools", 4}, {"gvFFTrafficTypes", 1},
                                         {"gvFFTrafficProviders", 1}});
}

}  // namespace
