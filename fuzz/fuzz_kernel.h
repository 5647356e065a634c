// What the fuzz targets that run inside the stand-in kernel share: the kernel, started once for the
// process with its log lines discarded (refused input is logged, and the lines would drown
// libFuzzer's own), and faults that stop the process (abort), so that libFuzzer keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "km/control/debug.h"
#include "km/control/kernel.h"

namespace fuzz_kernel {

[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// Stops the fuzzer unless `holds`.
inline void require(bool holds, const char* what) {
  if (!holds) fail(what);
}

inline void start_kernel_once() {
  static const bool started = [] {
    km::control::KernelConfig config;
    config.watchdog_seconds = 0;  // one thread that never waits is no deadlock
    km::control::start_kernel(config);
    km::control::set_debug_sink([](std::string_view) {});
    return true;
  }();
  (void)started;
}

}  // namespace fuzz_kernel
