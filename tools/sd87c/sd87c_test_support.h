// What sd87c's tests share: JSON compared as values, and one policy holding another's values.
#pragma once

#include <algorithm>
#include <nlohmann/json.hpp>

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

}  // namespace sd87c
