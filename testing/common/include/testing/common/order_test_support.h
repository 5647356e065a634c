// The order test every driver runs: its order list has the documented number of steps and of items
// per kind, and every registration of the driver is listed in it (gvi_check_order).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <utility>

#include "common/auto_init.h"

namespace order_testing {

inline void expect_sound_order(size_t steps, std::initializer_list<std::pair<const char*, size_t>> kinds) {
  EXPECT_EQ(gGviOrder.steps.size(), steps);
  for (const auto& [kind_name, items] : kinds) {
    size_t found = 0;
    for (const GviKindOrder& kind : gGviOrder.kinds) {
      if (std::strcmp(kind.kind, kind_name) == 0) found = kind.items.size();
    }
    EXPECT_EQ(found, items) << kind_name;
  }
  GviOrderProblems problems;
  gvi_check_order(&problems);
  EXPECT_EQ(problems.count, 0u) << problems.text;
}

}  // namespace order_testing
