// The user-mode test fixture: every test gets an empty registry, a file sandbox of its own (with
// the temporary directory in it), a virtual clock, the executable's Windows path, the debugger
// output collected (um/control/debug.h) and the stand-in's other settings at their defaults; the
// tear-down fails the test when a registry key, file handle, module loaded as data or
// FormatMessageW buffer is still held (and lets it go), and undoes what the test set of modules,
// identifiers, command line, languages (the test thread's list included), file failures and process
// counters, so
// the next test starts clean.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "testing/support/scratch.h"

namespace testing_support {

class UserModeTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The clock the test starts with; a test overrides it to choose the dates or the time zone.
  virtual platform::ClockConfig clock_config() const { return {}; }
  // The executable's Windows path (GetModuleFileNameW of the executable); a test overrides it.
  virtual std::u16string executable_path() const { return u"C:\\Program Files\\Test\\test.exe"; }

  // Lets virtual time run for `duration` (every deadline on the way fires in time order).
  static void advance(platform::Time duration);
  // Lets every thread run until all of them wait, firing what is due now.
  static void run_until_idle();

  // Where the test's Windows paths land (C:\x is <root>/c/x).
  const std::filesystem::path& sandbox_root() const { return sandbox_->path(); }
  // The host file a Windows path reaches; fails the test for a path the sandbox refuses.
  std::filesystem::path host_path(std::u16string_view windows_path) const;

 private:
  std::optional<ScratchDir> sandbox_;
};

}  // namespace testing_support
