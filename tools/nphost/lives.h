// nphost's connection lives: the lives of a file (docs/platform.md, "Host simulator") played
// through the host simulator while Gatrel runs, on the virtual clock, each printed with the
// verdicts of the layers it passed and the bytes each side received.
#pragma once

#include <filesystem>

#include "hostsim/life_text.h"

namespace nphost {

// The file's lives; std::runtime_error naming the file, the line and the fault, or a life whose
// process the file does not declare.
hostsim::LifeFile read_lives(const std::filesystem::path& file);

// With the engine running: starts the file's processes, plays each life on the virtual clock
// (the wall clock resumes afterwards), prints it, and ends the processes. False when a life could
// not be played or something of the lives is left in the engine or the NDIS stand-in.
bool run_lives(const hostsim::LifeFile& lives);

}  // namespace nphost
