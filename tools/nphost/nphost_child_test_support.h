// nphost run as a child process by the tests: its exit code and what it printed.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/support/scratch.h"

// Passed to posix_spawn so that the child inherits this process's environment.
extern char** environ;

namespace nphost_child {

struct Outcome {
  // Stays -1 when the child could not be started or did not exit normally.
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
inline std::string file_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs the built nphost with `arguments`, its standard output and error caught in files of `scratch`.
inline Outcome run_nphost(const testing_support::ScratchDir& scratch, const std::vector<std::string>& arguments) {
  const std::string out_file = (scratch / "stdout").string();
  const std::string err_file = (scratch / "stderr").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // O_TRUNC empties the capture files on every call, so several runs in one scratch directory each
  // see only their own output.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The child's argv[0] is the path it is started from.
  std::vector<std::string> words{NPHOST_PATH};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // argv points into `words`, which must outlive the posix_spawn call.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  // posix_spawn reports failure through its return value, not through errno.
  const int spawned = posix_spawn(&child, NPHOST_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  Outcome outcome;
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << NPHOST_PATH;
    return outcome;
  }
  int status = 0;
  // A child ended by a signal counts as a failure, and its output is not read.
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    ADD_FAILURE() << "nphost did not exit normally";
    return outcome;
  }
  outcome.exit_code = WEXITSTATUS(status);
  outcome.out = file_text(out_file);
  outcome.err = file_text(err_file);
  return outcome;
}

}  // namespace nphost_child
