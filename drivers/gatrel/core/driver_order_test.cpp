#include <gtest/gtest.h>

#include <cstring>

#include "common/auto_init.h"

namespace {

TEST(GatrelOrderTest, EveryRegistrationIsListedInStartUpOrder) {
  EXPECT_EQ(gGviOrder.steps.size(), 52u);
  GviOrderProblems problems;
  gvi_check_order(&problems);
  EXPECT_EQ(problems.count, 0u) << problems.text;
}

TEST(GatrelOrderTest, KindsListTheirItems) {
  struct Expected {
    const char* kind;
    size_t items;
  };
  for (Expected expected : {Expected{"gvMemUtilsFixedAllocs", 71}, Expected{"gvHashLists", 11},
                            Expected{"gvDeferredThreads", 11}, Expected{"gvSubscriptionPoints", 1},
                            Expected{"gvThreadPools", 4}, Expected{"gvFFTrafficTypes", 1},
                            Expected{"gvFFTrafficProviders", 1}}) {
    size_t found = 0;
    for (const GviKindOrder& kind : gGviOrder.kinds) {
      if (std::strcmp(kind.kind, expected.kind) == 0) found = kind.items.size();
    }
    EXPECT_EQ(found, expected.items) << expected.kind;
  }
}

}  // namespace
