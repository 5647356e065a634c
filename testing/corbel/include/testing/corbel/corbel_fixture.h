// The fixture of tests that need Corbel running: a fresh kernel (virtual clock), every log level
// on, Corbel started as the system starts it (DllInitialize with its service key) and stopped at
// the end, before the kernel's leak check.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/registry.h"
#include "common/log.h"
#include "corbel/driver.h"
#include "km/rtl.h"
#include "km/status.h"
#include "testing/common/log_mask.h"
#include "testing/kernel/kernel_fixture.h"

namespace corbel_testing {

// Every log level on from now, and through Corbel's periodic re-reads of "TraceMask".
inline void enable_every_log_level() {
  platform::registry().put_dword(kCorbelParametersKeyUtf8, "TraceMask", 0x3F);
  common_testing::set_log_mask(0x3F);
}

// Starts Corbel with its service key.
inline NTSTATUS start_corbel() {
  UNICODE_STRING service_key;
  RtlInitUnicodeString(&service_key, kCorbelServiceKey);
  return DllInitialize(&service_key);
}

// How many of `lines` end with `message` (the part after the prefix).
inline size_t count_lines_ending(const std::vector<std::string>& lines, std::string_view message) {
  return static_cast<size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.ends_with(message); }));
}

// How many of `lines` hold `text` anywhere.
inline size_t count_lines_containing(const std::vector<std::string>& lines, std::string_view text) {
  return static_cast<size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

// The fixture of tests that start Corbel themselves, or watch its start fail: a fresh kernel with
// every log level on, and Corbel not started.
class CorbelStoppedTest : public testing_support::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    enable_every_log_level();
  }

  void TearDown() override {
    common_testing::set_log_mask(0);
    KernelTest::TearDown();
  }

  size_t count_lines(std::string_view message) const { return count_lines_ending(debug_lines(), message); }
  size_t count_lines_containing(std::string_view text) const {
    return corbel_testing::count_lines_containing(debug_lines(), text);
  }
};

class CorbelTest : public testing_support::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    enable_every_log_level();
    prepare_system();
    ASSERT_EQ(start_corbel(), STATUS_SUCCESS);
    started_ = true;
  }

  void TearDown() override {
    if (started_) {
      EXPECT_EQ(DllUnload(), STATUS_SUCCESS);
    }
    common_testing::set_log_mask(0);
    KernelTest::TearDown();
  }

  // What the system should look like when Corbel starts (a routine missing, say); nothing by default.
  virtual void prepare_system() {}

  // Stops Corbel before the test ends, for tests of what its unload leaves behind.
  void unload_corbel() {
    started_ = false;
    EXPECT_EQ(DllUnload(), STATUS_SUCCESS);
  }

  // How many logged lines end with `message` (the part after the prefix).
  size_t count_lines(std::string_view message) const { return count_lines_ending(debug_lines(), message); }

  size_t count_lines_containing(std::string_view text) const {
    return corbel_testing::count_lines_containing(debug_lines(), text);
  }

 private:
  bool started_ = false;
};

}  // namespace corbel_testing
