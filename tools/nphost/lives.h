// nphost's connection lives: the lives of a file (docs/platform.md, "Host simulator") played
// through the host simulator while Gatrel runs, on the virtual clock, each printed with the
// verdicts of the layers it passed, the classifications held and re-injected, and the bytes each
// side received.
#pragma once

#include <filesystem>
#include <vector>

#include "hostsim/life_text.h"
#include "nphost_lines.h"
#include "scripted_manager.h"

namespace nphost {

struct Lives {
  hostsim::LifeFile file;
  std::vector<LifeLines> lines;  // nphost's, one per life

  // Whether a life scripts the manager's answer or an inspector (which takes Gatrel's hosted
  // image).
  bool script_manager() const;
};

// The file's lives; std::runtime_error naming the file, the line and the fault, a life whose
// process the file does not declare, or an inspected UDP life.
Lives read_lives(const std::filesystem::path& file);

// With the engine running: starts the file's processes, plays each life on the virtual clock
// (the wall clock resumes afterwards), prints it, and ends the processes. With a manager, each
// life is first given its answer (the default for one without) and its inspector, and the life's
// timed actions play beside it. False when a life could not be
// played or something of the lives is left in the engine or the NDIS stand-in.
bool run_lives(const Lives& lives, ScriptedManager* manager);

}  // namespace nphost
