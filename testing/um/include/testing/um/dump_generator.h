// The dump generator of testing/dump_generator, put into a test's sandbox as a program that
// CreateProcessW can start (um/launch.h).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

namespace testing_support {

// Links the host file (as the sandbox maps the program's Windows path) to the built generator.
inline void InstallDumpGenerator(const std::filesystem::path& host_file) {
  std::error_code error;
  std::filesystem::create_directories(host_file.parent_path(), error);
  std::filesystem::create_symlink(NP_DUMP_GENERATOR, host_file, error);
  ASSERT_FALSE(error) << error.message();
}

}  // namespace testing_support
