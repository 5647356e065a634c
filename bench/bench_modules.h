// What the benchmarks of a driver's modules share: the module table of the steps and items they
// start, found by name among the driver's registrations.
#pragma once

#include <cstdio>
#include <cstring>
#include <span>
#include <vector>

#include "common/auto_init.h"

namespace bench_support {

// The registrations of those names, in that order, for process_auto_init_table; empty, naming the
// first one missing, when one is not registered.
inline std::vector<const AutoInitEntry*> module_table(std::span<const char* const> names) {
  std::vector<const AutoInitEntry*> table;
  for (const char* name : names) {
    const GviRegistration* found = nullptr;
    for (const GviRegistration* r = gvi_registrations(); r != nullptr && found == nullptr; r = r->next) {
      if (std::strcmp(r->name, name) == 0) found = r;
    }
    if (found == nullptr) {
      std::fprintf(stderr, "%s is not registered\n", name);
      return {};
    }
    table.push_back(&found->entry);
  }
  return table;
}

}  // namespace bench_support
