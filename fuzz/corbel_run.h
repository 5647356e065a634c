// What the fuzz targets of Corbel's kernel-side loaders share: a stand-in kernel started once for
// the process, and Corbel started for each input and unloaded after it, its registry key removed,
// so that every input begins from the same state and its leaks are its own. A fuzz target cannot stop in a test's way,
// so a fault stops the process (abort), and libFuzzer keeps the input.
//
// Corbel's allocators keep freed blocks in lookaside lists, which the pool counts as live: only
// after the unload, which empties them, do the pool's live blocks show what an input left behind.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/registry.h"
#include "corbel/driver.h"
#include "km/control/debug.h"
#include "km/control/kernel.h"
#include "km/control/pool.h"
#include "km/rtl.h"
#include "km/status.h"

namespace fuzz_corbel {

[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// Stops the fuzzer unless `holds`.
inline void require(bool holds, const char* what) {
  if (!holds) fail(what);
}

inline std::vector<km::control::TagStats> live_tags() {
  std::vector<km::control::TagStats> live;
  for (const km::control::TagStats& stats : km::control::pool_leaks()) {
    live.push_back({stats.tag, stats.live_blocks, stats.live_bytes});
  }
  return live;
}

// Corbel for the lifetime of the object, inside a kernel that the first one starts.
class CorbelRun {
 public:
  CorbelRun() {
    static const bool kernel_started = [] {
      km::control::KernelConfig config;
      config.watchdog_seconds = 0;  // one thread that never waits is no deadlock
      km::control::start_kernel(config);
      // Refused input is logged; the lines would drown libFuzzer's own.
      km::control::set_debug_sink([](std::string_view) {});
      return true;
    }();
    (void)kernel_started;
    before_ = live_tags();
    UNICODE_STRING service_key;
    RtlInitUnicodeString(&service_key, kCorbelServiceKey);
    require(DllInitialize(&service_key) == STATUS_SUCCESS, "Corbel did not start");
  }

  ~CorbelRun() {
    require(DllUnload() == STATUS_SUCCESS, "Corbel did not unload");
    platform::registry().delete_tree(kCorbelServiceKey);
    if (live_tags() != before_) fail("the input left pool blocks behind:\n" + km::control::describe_pool_leaks());
  }

  CorbelRun(const CorbelRun&) = delete;
  CorbelRun& operator=(const CorbelRun&) = delete;

 private:
  std::vector<km::control::TagStats> before_;
};

}  // namespace fuzz_corbel
