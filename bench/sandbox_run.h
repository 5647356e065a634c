// A user-mode benchmark's run: a file sandbox of its own in a new temporary folder (removed
// afterwards) and the stand-in's scheduler with the main thread adopted, around run_benchmarks.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/sandbox.h"
#include "base/scheduler.h"
#include "bench_run.h"

namespace bench_support {

// `sandbox` is set to the sandbox's root before the benchmarks run. The exit code: 0 passed, 1 a
// benchmark failed or the folder could not be made.
inline int run_in_sandbox(int& argc, char** argv, const std::string& name, std::filesystem::path& sandbox) {
  std::string directory = "/tmp/" + name + ".XXXXXX";
  if (::mkdtemp(directory.data()) == nullptr) return 1;
  sandbox = directory;
  platform::set_sandbox_root(sandbox);
  platform::SchedulerConfig config;
  config.watchdog_seconds = 0;  // a long run of one thread that never waits is no deadlock
  platform::scheduler().start(config);
  platform::scheduler().adopt_current_thread("bench");
  const bool passed = run_benchmarks(argc, argv);
  platform::scheduler().stop();
  std::filesystem::remove_all(sandbox);
  return passed ? 0 : 1;
}

}  // namespace bench_support
