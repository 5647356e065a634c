// The order test every driver runs: every registration of the driver is listed in its order list,
// and no listed name of a module that registers is missing (gvi_check_order).
#pragma once

#include <gtest/gtest.h>

#include "common/auto_init.h"

namespace order_testing {

inline void expect_sound_order() {
  GviOrderProblems problems;
  gvi_check_order(&problems);
  EXPECT_EQ(problems.count, 0u) << problems.text;
}

}  // namespace order_testing
