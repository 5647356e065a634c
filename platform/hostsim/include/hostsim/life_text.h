// Connection lives as text (docs/platform.md, "Host simulator"): the processes they run in and
// each life's endpoints, peer answer and scripted steps. A pure parser: text in, lives or one
// error naming the line.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "hostsim/life.h"

namespace hostsim {

// A process the lives name by ID.
struct ProcessLine {
  ULONG_PTR process_id = 0;
  std::u16string image_file;  // a DOS path
};

struct LifeFile {
  std::vector<ProcessLine> processes;
  std::vector<LifeScript> lives;
};

class LifeTextError : public std::runtime_error {
 public:
  LifeTextError(size_t line, const std::string& reason)
      : std::runtime_error("line " + std::to_string(line) + ": " + reason), line_(line) {}
  size_t line() const { return line_; }

 private:
  size_t line_;
};

// Throws LifeTextError at the first fault.
LifeFile parse_life_text(std::string_view text);

// A process line, line `number` of its file: "process <ID> <image path>", the ID a non-zero
// multiple of 4, the path the rest of the line, blanks and backslashes as written. LifeTextError
// otherwise.
ProcessLine parse_process_line(std::string_view line, size_t number);

}  // namespace hostsim
