// What the main of a benchmark that needs Corbel does around its runs: a stand-in kernel with
// Corbel started in it as the system starts it (its module table sets up its allocators and
// tables), and at the end Corbel unloaded before the kernel's leak check.
#pragma once

#include <cstdio>

#include "bench_kernel.h"
#include "bench_modules.h"
#include "corbel/driver.h"
#include "km/rtl.h"
#include "km/status.h"

namespace bench_support {

// False, with a line on stderr, when Corbel does not start.
inline bool start_corbel() {
  UNICODE_STRING service_key;
  RtlInitUnicodeString(&service_key, kCorbelServiceKey);
  if (DllInitialize(&service_key) != STATUS_SUCCESS) {
    std::fprintf(stderr, "Corbel did not start\n");
    return false;
  }
  return true;
}

inline bool start_kernel_and_corbel() {
  start_kernel();
  return start_corbel();
}

// 0 when Corbel unloaded and nothing was left behind, else 1.
inline int stop_corbel_and_kernel() {
  const int result = DllUnload() == STATUS_SUCCESS ? 0 : 1;
  return stop_kernel() | result;
}

// The main of a benchmark that needs nothing but Corbel running: 0 when the benchmarks ran and
// Corbel and the kernel stopped clean.
inline int run_benchmarks_in_corbel(int& argc, char** argv) {
  if (!start_kernel_and_corbel()) return 1;
  const bool ran = run_benchmarks(argc, argv);
  const int stopped = stop_corbel_and_kernel();
  return ran ? stopped : 1;
}

// The main of a benchmark of a driver's modules that need Corbel: Corbel started, then the steps and
// items `names` names (bench_modules.h) in that order; 0 when the benchmarks ran, the modules
// stopped in reverse and Corbel and the kernel stopped clean.
inline int run_modules_in_corbel(int& argc, char** argv, std::span<const char* const> names) {
  if (!start_kernel_and_corbel()) return 1;
  std::vector<const AutoInitEntry*> table = module_table(names);
  if (table.empty() || !NT_SUCCESS(process_auto_init_table(table, AutoInitStepInit, nullptr, FALSE))) {
    std::fprintf(stderr, "the modules did not start\n");
    return 1;
  }
  const bool ran = run_benchmarks(argc, argv);
  process_auto_init_table(table, AutoInitStepCleanup, nullptr, TRUE);
  const int stopped = stop_corbel_and_kernel();
  return ran ? stopped : 1;
}

}  // namespace bench_support
