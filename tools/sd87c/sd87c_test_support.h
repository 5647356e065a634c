// What sd87c's tests share: JSON compared as values, one policy holding another's values, and
// the round trip of a blob through its dump.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "policy.h"

namespace sd87c {

// Key order aside.
inline nlohmann::json plain(const Json& json) { return nlohmann::json::parse(json.dump()); }

// Every value `given` holds is in `dumped`: objects key by key and arrays element by element, to
// any depth, so `dumped` may add the fields `given` leaves out.
inline bool holds(const Json& dumped, const Json& given) {
  if (given.is_object()) {
    return dumped.is_object() && std::ranges::all_of(given.items(), [&](const auto& item) {
             return dumped.contains(item.key()) && holds(dumped[item.key()], item.value());
           });
  }
  if (given.is_array()) {
    if (!dumped.is_array() || dumped.size() != given.size()) return false;
    for (size_t i = 0; i < given.size(); ++i) {
      if (!holds(dumped[i], given[i])) return false;
    }
    return true;
  }
  return plain(dumped) == plain(given);
}

// The dump of a blob compile wrote: no notes, and compiling it gives the blob back.
inline Json expect_dump_compiles_back(const Bytes& blob) {
  std::vector<std::string> notes;
  const Json dumped = dump_blob(blob, &notes);
  EXPECT_EQ(notes, std::vector<std::string>{});
  EXPECT_EQ(compile_policy(dumped), blob) << dumped.dump();
  return dumped;
}

// A complete policy (every field written out) is its own dump, as JSON values.
inline void expect_own_dump(const Json& policy) {
  EXPECT_EQ(plain(expect_dump_compiles_back(compile_policy(policy))), plain(policy));
}

}  // namespace sd87c
