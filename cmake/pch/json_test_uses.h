// What the tests that compare nlohmann's JSON instantiate alike, beside json_uses.h, for their
// precompiled header (Build.cmake): GoogleTest's comparisons and printers of JSON values. Never
// called.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "json_uses.h"

namespace np_json_uses {

template <typename Json>
inline void compare(const Json& value) {
  EXPECT_EQ(value, value);
  EXPECT_NE(value, value);
  EXPECT_EQ(value, "text");
  EXPECT_EQ(value, 1);
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(value, true);
  EXPECT_EQ(value, std::string());
}

inline void compare_both() {
  compare(nlohmann::json());
  compare(nlohmann::ordered_json());
}

}  // namespace np_json_uses
