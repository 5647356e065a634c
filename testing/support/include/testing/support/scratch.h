// For tests of any module: a directory of the running test's own, and child processes that report
// back through their exit code (for state shared between processes).
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

namespace testing_support {

// Made empty for the test and removed when this object goes, so test processes running side by
// side never share files.
class ScratchDir {
 public:
  ScratchDir() {
    static std::atomic<int> serial{0};
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("scratch-") + test->test_suite_name() + "-" + test->name() + "-" +
                       std::to_string(::getpid()) + "-" + std::to_string(serial++);
    for (char& c : name) {
      if (c == '/') c = '_';  // parameterized test names carry slashes
    }
    path_ = std::filesystem::path(::testing::TempDir()) / name;
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Runs `body` (returning bool) in a forked child; its exit code says whether it succeeded, since a
// child's own assertion failures would not reach this process. The child leaves through _exit, so
// it runs no destructor of the parent's objects.
template <typename Body>
pid_t start_child(Body body) {
  const pid_t child = ::fork();
  if (child == 0) {
    int code = 2;
    try {
      code = body() ? 0 : 1;
    } catch (...) {
    }
    ::_exit(code);
  }
  return child;
}

inline void expect_child_succeeded(pid_t child) {
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace testing_support
