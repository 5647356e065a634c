#include "testing/um/user_mode_fixture.h"

#include <unistd.h>

#include <optional>

#include "base/registry.h"
#include "base/sandbox.h"
#include "base/scheduler.h"
#include "um/control/file.h"
#include "um/control/handles.h"
#include "um/last_error.h"

namespace testing_support {

namespace {

std::filesystem::path unique_sandbox_root() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(test->test_suite_name()) + "." + test->name();
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return std::filesystem::path(::testing::TempDir()) / ("um-" + name + "-" + std::to_string(::getpid()));
}

}  // namespace

void UserModeTest::SetUp() {
  sandbox_root_ = unique_sandbox_root();
  std::filesystem::remove_all(sandbox_root_);
  std::filesystem::create_directories(sandbox_root_);
  platform::set_sandbox_root(sandbox_root_);
  platform::registry().clear();
  platform::SchedulerConfig scheduler_config;
  scheduler_config.clock = clock_config();
  platform::scheduler().start(scheduler_config);
  platform::scheduler().adopt_current_thread("test thread");
  um::control::set_temp_path(um::control::kDefaultTempPath);
  std::filesystem::create_directories(host_path(um::control::kDefaultTempPath));
  SetLastError(ERROR_SUCCESS);
}

void UserModeTest::TearDown() {
  for (const std::string& problem : um::control::describe_open_handles()) ADD_FAILURE() << problem;
  um::control::close_all_handles();
  um::control::clear_open_failures();
  if (const size_t running = platform::scheduler().stop(); running != 0) {
    ADD_FAILURE() << running << " thread(s) still running";
  }
  platform::registry().clear();
  std::filesystem::remove_all(sandbox_root_);
}

void UserModeTest::advance(platform::Time duration) { platform::scheduler().advance(duration); }

void UserModeTest::run_until_idle() { platform::scheduler().run_until_idle(); }

std::filesystem::path UserModeTest::host_path(std::u16string_view windows_path) const {
  const std::optional<std::filesystem::path> mapped = platform::sandbox()->map(windows_path);
  EXPECT_TRUE(mapped.has_value()) << "the sandbox refuses the path";
  return mapped.value_or(sandbox_root_ / "refused");
}

}  // namespace testing_support
