/*
 * Gives each test a fresh kernel world and checks it on the way out. SetUp empties and points the
 * file sandbox, clears the registry and pool counters, starts the kernel and the filtering engine,
 * then collects debug prints under a mutex. TearDown stops the engine, then the kernel, reports
 * each problem they return and any pool block still allocated, and deletes the sandbox.
 */
#include "testing/kernel/kernel_fixture.h"

#include <unistd.h>

#include "base/registry.h"
#include "base/sandbox.h"
#include "base/scheduler.h"
#include "km/control/debug.h"
#include "km/control/pool.h"
#include "wfp/control/engine.h"

namespace testing_support {

namespace {

// '/' is replaced and the process id appended. Example: test "Suite/P.Case/0" in process 42 gets
// <temp>/kernel-Suite_P.Case_0-42.
std::filesystem::path unique_sandbox_root() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(test->test_suite_name()) + "." + test->name();
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return std::filesystem::path(::testing::TempDir()) / ("kernel-" + name + "-" + std::to_string(::getpid()));
}

}  // namespace

void KernelTest::SetUp() {
  sandbox_root_ = unique_sandbox_root();
  // remove_all first drops whatever an earlier run left at the same path.
  std::filesystem::remove_all(sandbox_root_);
  std::filesystem::create_directories(sandbox_root_);
  platform::set_sandbox_root(sandbox_root_);
  platform::registry().clear();
  km::control::reset_pool_accounting();
  km::control::reset_pool_failures();
  km::control::start_kernel(kernel_config());
  wfp::control::start_engine(filter_engine_running() ? FWPM_SERVICE_RUNNING : FWPM_SERVICE_STOPPED);
  km::control::set_debug_sink([this](std::string_view line) {
    std::lock_guard lock(debug_mutex_);
    debug_lines_.emplace_back(line);
  });
}

void KernelTest::TearDown() {
  for (const std::string& problem : wfp::control::stop_engine()) ADD_FAILURE() << problem;
  for (const std::string& problem : km::control::stop_kernel()) ADD_FAILURE() << problem;
  // The sink captures this fixture, so it is cleared before the test object goes.
  km::control::set_debug_sink({});
  // Leaks are described only after both stops, so blocks freed while shutting down are not
  // reported.
  std::string leaks = km::control::describe_pool_leaks();
  if (!leaks.empty()) {
    ADD_FAILURE() << "pool blocks still allocated:\n" << leaks;
  }
  std::filesystem::remove_all(sandbox_root_);
}

void KernelTest::advance(platform::Time duration) { platform::scheduler().advance(duration); }

void KernelTest::run_until_idle() { platform::scheduler().run_until_idle(); }

std::vector<std::string> KernelTest::debug_lines() const {
  std::lock_guard lock(debug_mutex_);
  return debug_lines_;
}

void KernelTest::clear_debug_lines() {
  std::lock_guard lock(debug_mutex_);
  debug_lines_.clear();
}

}  // namespace testing_support
