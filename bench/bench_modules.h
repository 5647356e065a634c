// What the benchmarks of a driver's modules share: the module table of the steps and items they
// start, found by name among the driver's registrations.
#pragma once

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <span>
#include <vector>

#include "bench_kernel.h"
#include "common/auto_init.h"
#include "km/status.h"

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

// The common library's memory module as the drivers' order lists start it: its steps, the
// fixed-size allocators `allocators` names, its last step, then the steps `after` names.
inline std::vector<const char*> memory_module_names(std::initializer_list<const char*> allocators,
                                                    std::initializer_list<const char*> after = {}) {
  std::vector<const char*> names = {"Initialize_Utils_Early", "InitializeMemUtils", "gvMemUtilsFixedAllocs",
                                    "tb01", "tb20", "tb10", "tb02", "tbtf", "tb05", "tb40"};
  names.insert(names.end(), allocators.begin(), allocators.end());
  names.push_back("Initialize_Utils");
  names.insert(names.end(), after.begin(), after.end());
  return names;
}

// Runs the benchmarks in a stand-in kernel with the memory module, `allocators` and `after` started
// (memory_module_names): the body of a main. 0 when they ran and nothing was left behind.
inline int run_with_memory_module(int argc, char** argv, std::initializer_list<const char*> allocators,
                                  std::initializer_list<const char*> after = {}) {
  const std::vector<const char*> names = memory_module_names(allocators, after);
  start_kernel();
  std::vector<const AutoInitEntry*> table = module_table(names);
  if (table.empty() || !NT_SUCCESS(process_auto_init_table(table, AutoInitStepInit, nullptr, FALSE))) {
    std::fprintf(stderr, "the modules did not start\n");
    return 1;
  }
  bool ran = run_benchmarks(argc, argv);
  process_auto_init_table(table, AutoInitStepCleanup, nullptr, TRUE);
  int result = stop_kernel();
  return ran ? result : 1;
}

}  // namespace bench_support
