// The kernel test fixture: every test gets a fresh stand-in kernel with a virtual clock, an empty
// registry and a file sandbox of its own, and the tear-down fails the test when a driver left
// anything behind (a system thread still running, a timer still set, an open handle, a pool
// block of any tag, a filtering-engine session, object, callout registration or subscription).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "km/control/kernel.h"

namespace testing_support {

class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // What the kernel starts with; a test overrides it to change processors or the clock.
  virtual km::control::KernelConfig kernel_config() const { return {}; }
  // Whether the filtering engine's service runs from the start; otherwise it is stopped.
  virtual bool filter_engine_running() const { return false; }

  // Lets virtual time run for `duration` (every deadline on the way fires in time order).
  static void advance(platform::Time duration);
  // Lets every thread run until all of them wait, firing what is due now.
  static void run_until_idle();

  // Where the test's Windows paths land (C:\x is <root>/c/x).
  const std::filesystem::path& sandbox_root() const { return sandbox_root_; }

  // The debug-print lines of the test so far, and a way to forget them.
  std::vector<std::string> debug_lines() const;
  void clear_debug_lines();

 private:
  std::filesystem::path sandbox_root_;
  mutable std::mutex debug_mutex_;
  std::vector<std::string> debug_lines_;
};

}  // namespace testing_support
