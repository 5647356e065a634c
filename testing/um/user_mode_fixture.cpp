/*
 * Prepares and clears the per-test environment. SetUp points the sandbox root at a fresh scratch
 * directory before anything maps a path, clears the registry, and starts the scheduler on the
 * test's clock with the test thread adopted. TearDown reports leaked handles and threads still
 * running as failures, then puts each control back to its default. It stops the scheduler and
 * clears the registry last, just before the scratch directory goes.
 */
#include "testing/um/user_mode_fixture.h"

#include <optional>

#include "base/registry.h"
#include "base/sandbox.h"
#include "base/scheduler.h"
#include "um/control/command_line.h"
#include "um/control/debug.h"
#include "um/control/file.h"
#include "um/control/handles.h"
#include "um/control/language.h"
#include "um/control/modules.h"
#include "um/control/process.h"
#include "um/control/threads.h"
#include "um/last_error.h"

namespace testing_support {

void UserModeTest::SetUp() {
  sandbox_.emplace();
  platform::set_sandbox_root(sandbox_->path());
  platform::registry().clear();
  platform::SchedulerConfig scheduler_config;
  scheduler_config.clock = clock_config();
  platform::scheduler().start(scheduler_config);
  platform::scheduler().adopt_current_thread("test thread");
  um::control::set_temp_path(um::control::kDefaultTempPath);
  // host_path depends on the sandbox root set above, and the temporary directory must exist on the
  // host before any test writes into it.
  std::filesystem::create_directories(host_path(um::control::kDefaultTempPath));
  um::control::reset_modules();
  // A failed assertion ends SetUp here, so debug collection, languages and the last error are left
  // unset for that test.
  ASSERT_TRUE(um::control::set_executable_path(executable_path()));
  um::control::collect_debug_output(true);
  um::control::reset_languages();
  SetLastError(ERROR_SUCCESS);
}

void UserModeTest::TearDown() {
  um::control::forget_message_queue();
  um::control::fail_thread_start(0);
  // The leaks are reported before close_all_handles, which releases them so the next test does not
  // inherit them.
  for (const std::string& problem : um::control::describe_open_handles()) ADD_FAILURE() << problem;
  um::control::close_all_handles();
  um::control::clear_file_failures();
  um::control::collect_debug_output(false);
  um::control::reset_process_counters();
  um::control::reset_modules();
  um::control::reset_languages();
  um::control::set_current_process_id(std::nullopt);
  um::control::set_current_thread_id(std::nullopt);
  um::control::set_command_line(std::nullopt);
  if (const size_t running = platform::scheduler().stop(); running != 0) {
    ADD_FAILURE() << running << " thread(s) still running";
  }
  platform::registry().clear();
  sandbox_.reset();
}

void UserModeTest::advance(platform::Time duration) { platform::scheduler().advance(duration); }

void UserModeTest::run_until_idle() { platform::scheduler().run_until_idle(); }

std::filesystem::path UserModeTest::host_path(std::u16string_view windows_path) const {
  const std::optional<std::filesystem::path> mapped = platform::sandbox()->map(windows_path);
  EXPECT_TRUE(mapped.has_value()) << "the sandbox refuses the path";
  // A refused path still yields a location inside the scratch directory, so a test that goes on
  // cannot touch host files outside it.
  return mapped.value_or(sandbox_->path() / "refused");
}

}  // namespace testing_support
