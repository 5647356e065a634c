// What every benchmark's main does around its runs: start a stand-in kernel, run the benchmarks,
// stop the kernel (and the filtering engine, for those that start it) and fail when anything was
// left behind (threads, timers, handles, pool blocks, the engine's objects).
#pragma once

#include <malloc.h>

#include <cstdio>
#include <string>

#include "bench_run.h"
#include "km/control/kernel.h"
#include "km/control/pool.h"
#include "wfp/control/engine.h"

namespace bench_support {

inline void start_kernel() {
  km::control::KernelConfig config;
  config.watchdog_seconds = 0;  // a long run of one thread that never waits is no deadlock
  km::control::start_kernel(config);
}

// The stand-in's pool takes its blocks from the C heap, which would otherwise hand its top back
// to the system as soon as enough lies free there and then fault the pages in again: a chunk's
// blocks would pay page faults, or not, by what else the heap holds at the time (records of the
// doubles, the previous iteration's logs). A kernel's pool keeps its pages, so the heap keeps
// them too, and blocks up to several MiB come from it rather than from their own mappings.
inline void keep_heap_pages() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

// Stops the filtering engine; 0 when nothing was left in it, else 1 with what was.
inline int stop_engine() {
  int result = 0;
  for (const std::string& problem : wfp::control::stop_engine()) {
    std::fprintf(stderr, "left behind: %s\n", problem.c_str());
    result = 1;
  }
  return result;
}

// Stops the kernel; 0 when nothing was left behind, else 1 with what was.
inline int stop_kernel() {
  int result = 0;
  for (const std::string& problem : km::control::stop_kernel()) {
    std::fprintf(stderr, "left behind: %s\n", problem.c_str());
    result = 1;
  }
  std::string leaks = km::control::describe_pool_leaks();
  if (!leaks.empty()) {
    std::fprintf(stderr, "pool blocks still allocated:\n%s", leaks.c_str());
    result = 1;
  }
  return result;
}

}  // namespace bench_support
