// Where nphost's lines go. See run_output.h.

#include "output/run_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <stdexcept>

namespace nphost {

namespace {

// Stays null until divert_to_log succeeds. Until then say writes each line once, to standard
// output.
std::FILE* terminal = nullptr;  // the original standard output, once standard output is diverted

}  // namespace

void divert_to_log(const std::filesystem::path& log) {
  // Flushes first, so lines buffered before the diversion reach the old target and not the log.
  std::fflush(stdout);
  const int file = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (file < 0) throw std::runtime_error("cannot write the log " + log.string());
  // Keeps the terminal open under a new descriptor before dup2 replaces descriptor 1. On any
  // failure the descriptors opened so far are closed and output stays where it was.
  const int saved = dup(STDOUT_FILENO);
  std::FILE* original = saved < 0 ? nullptr : fdopen(saved, "w");
  if (original == nullptr || dup2(file, STDOUT_FILENO) < 0) {
    if (original != nullptr)
      std::fclose(original);
    else if (saved >= 0)
      close(saved);
    close(file);
    throw std::runtime_error("cannot divert the output to the log " + log.string());
  }
  // After dup2, descriptor 1 refers to the log itself, so this descriptor is no longer needed.
  close(file);
  terminal = original;
}

void say(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  std::va_list again;
  // A va_list is used up by the first vfprintf, so the second print needs its own copy.
  va_copy(again, arguments);
  std::vfprintf(stdout, format, arguments);
  std::fflush(stdout);
  if (terminal != nullptr) {
    std::vfprintf(terminal, format, again);
    std::fflush(terminal);
  }
  va_end(again);
  va_end(arguments);
}

}  // namespace nphost
