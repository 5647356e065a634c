// nphost run as a child process by the tests: its exit code and what it printed, at its end or
// while it runs.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/support/scratch.h"

extern char** environ;

namespace nphost_child {

struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

inline std::string file_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The printed lines that start with `prefix`.
inline std::vector<std::string> lines_starting(const std::string& out, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) lines.push_back(line);
  }
  return lines;
}

// The printed lines without the drivers' log lines ("[Corbel] ...", "[Gatrel] ..."), which their
// worker threads may write between nphost's own.
inline std::string without_driver_log(const std::string& out) {
  std::string kept;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("[Corbel] ") && !line.starts_with("[Gatrel] ")) kept += line + "\n";
  }
  return kept;
}

// Starts the built nphost with `arguments`, its standard error caught in a file of `scratch`, its
// standard output in the file too, or in `out_pipe` when one is given; 0 when it cannot start.
inline pid_t start_nphost(const testing_support::ScratchDir& scratch, const std::vector<std::string>& arguments,
                          std::optional<int> out_pipe = std::nullopt) {
  const std::string out_file = (scratch / "stdout").string();
  const std::string err_file = (scratch / "stderr").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_pipe) {
    posix_spawn_file_actions_adddup2(&actions, *out_pipe, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> words{NPHOST_PATH};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  const int spawned = posix_spawn(&child, NPHOST_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << NPHOST_PATH;
    return 0;
  }
  return child;
}

// Waits for the child; the exit code, standard error from its file (and standard output too
// unless it went to a pipe).
inline Outcome wait_for_nphost(const testing_support::ScratchDir& scratch, pid_t child, bool out_in_file = true) {
  Outcome outcome;
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    ADD_FAILURE() << "nphost did not exit normally";
    return outcome;
  }
  outcome.exit_code = WEXITSTATUS(status);
  if (out_in_file) outcome.out = file_text(scratch / "stdout");
  outcome.err = file_text(scratch / "stderr");
  return outcome;
}

// Runs the built nphost with `arguments`, its standard output and error caught in files of `scratch`.
inline Outcome run_nphost(const testing_support::ScratchDir& scratch, const std::vector<std::string>& arguments) {
  const pid_t child = start_nphost(scratch, arguments);
  if (child == 0) return {};
  return wait_for_nphost(scratch, child);
}

// An example policy (examples/policy/, base.json unless named) compiled by sd87c into a registry file of
// `scratch`: its path, empty (a failure) when sd87c failed.
inline std::string compiled_example_policy(const testing_support::ScratchDir& scratch,
                                           const std::string& name = "base.json") {
  const std::string policy = (scratch / "policy.reg").string();
  const std::string command = std::string(SD87C_PATH) + " compile " NPHOST_EXAMPLES_DIR "/policy/" + name + " -o " +
                              policy + " > /dev/null";
  if (std::system(command.c_str()) == 0) return policy;
  ADD_FAILURE() << "sd87c failed: " << command;
  return "";
}

// nphost replay of example captures (their names, without ".pcap") on an example host (its name,
// without ".txt") with the base registry, the policy (none when empty) and the chunking; the
// outputs in <scratch>/out.
inline Outcome replay_examples(const testing_support::ScratchDir& scratch, const std::string& policy,
                               const std::string& host, const std::vector<std::string>& captures,
                               const char* chunking = "captured") {
  const std::string examples = NPHOST_EXAMPLES_DIR;
  std::vector<std::string> arguments{"replay",
                                     "--host",
                                     examples + "/hosts/" + host + ".txt",
                                     "--registry",
                                     examples + "/registry/base.reg",
                                     "--out",
                                     (scratch / "out").string(),
                                     "--chunking",
                                     chunking};
  if (!policy.empty()) arguments.insert(arguments.end(), {"--policy", policy});
  for (const std::string& capture : captures) arguments.push_back(examples + "/captures/" + capture + ".pcap");
  return run_nphost(scratch, arguments);
}

// nphost running while a test talks to it: a thread of the test reads its standard output as it
// comes, so that the test can wait for a line.
class RunningNphost {
 public:
  RunningNphost(const testing_support::ScratchDir& scratch, const std::vector<std::string>& arguments)
      : scratch_(scratch) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "no pipe";
      return;
    }
    child_ = start_nphost(scratch, arguments, ends[1]);
    ::close(ends[1]);
    reader_ = std::thread([this, fd = ends[0]] {
      char buffer[4096];
      for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        std::lock_guard lock(mutex_);
        if (got <= 0) {
          ended_ = true;
          changed_.notify_all();
          break;
        }
        out_.append(buffer, static_cast<size_t>(got));
        changed_.notify_all();
      }
      ::close(fd);
    });
  }
  ~RunningNphost() {
    if (child_ != 0 && !waited_) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }
  RunningNphost(const RunningNphost&) = delete;
  RunningNphost& operator=(const RunningNphost&) = delete;

  // The first whole line printed that starts with `prefix` and holds `part`, once it has come;
  // empty when the output ends first, or after a minute (a failure either way).
  std::string line(const std::string& prefix, const std::string& part = "") {
    std::unique_lock lock(mutex_);
    std::string found;
    const bool came = changed_.wait_for(lock, std::chrono::minutes(1), [&] {
      size_t start = 0;
      for (size_t end = out_.find('\n'); end != std::string::npos; start = end + 1, end = out_.find('\n', start)) {
        const std::string_view text(out_.data() + start, end - start);
        if (text.starts_with(prefix) && text.find(part) != std::string_view::npos) {
          found = std::string(text);
          return true;
        }
      }
      return ended_;
    });
    if (!came || found.empty()) {
      ADD_FAILURE() << "no line \"" << prefix << "...\" came:\n" << out_;
    }
    return found;
  }

  void signal(int number) const { kill(child_, number); }

  // Waits for its end: its exit code and all it printed.
  Outcome finish() {
    waited_ = true;
    Outcome outcome = child_ != 0 ? wait_for_nphost(scratch_, child_, false) : Outcome{};
    if (reader_.joinable()) reader_.join();
    outcome.out = out_;
    return outcome;
  }

 private:
  const testing_support::ScratchDir& scratch_;
  pid_t child_ = 0;
  bool waited_ = false;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;
  bool ended_ = false;
};

}  // namespace nphost_child
