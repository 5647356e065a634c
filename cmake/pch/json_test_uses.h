// What the tests that compare nlohmann's JSON instantiate alike, for their precompiled header
// (Build.cmake): the parser, the serializer and GoogleTest's comparisons of JSON values. Never
// called.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace np_json_test_uses {

template <typename Json>
inline void compare(const std::string& text, const char* chars) {
  const Json parsed = Json::parse(text);
  const Json from_chars = Json::parse(chars);
  (void)parsed.dump();
  EXPECT_EQ(parsed, from_chars);
  EXPECT_NE(parsed, from_chars);
}

inline void compare_both() {
  compare<nlohmann::json>({}, "");
  compare<nlohmann::ordered_json>({}, "");
}

}  // namespace np_json_test_uses
