// The connection lives nphost reads (--lives): the host simulator's lives file (docs/platform.md,
// "Host simulator") with nphost's own lines inside its lives (nphost_lines.h), which lives.h plays.
#pragma once

#include <filesystem>
#include <vector>

#include "hostsim/life_text.h"
#include "inputs/nphost_lines.h"

namespace nphost {

struct Lives {
  hostsim::LifeFile file;
  std::vector<LifeLines> lines;  // nphost's, one per life

  // Whether a life has a stream inspector (which takes Gatrel's hosted image).
  bool inspected() const;
  // Whether a life says how user mode answers (which takes component 1).
  bool answered_by_user_mode() const;
};

// The file's lives; std::runtime_error naming the file, the line and the fault, a life whose
// process the file does not declare, or an inspected UDP life.
Lives read_lives(const std::filesystem::path& file);

}  // namespace nphost
