// What moriadctl does, apart from its main() so that its tests run it in this process.
//
//   moriadctl --state-file <path> [show | set-state N | set-mode answers|fails|absent [status]]
//   moriadctl -h | --help | --version
//
// --state-file may stand before or after the command's words. show (the default) prints the state
// in the state file's own format (and says on err when no file holds it yet: the defaults, no
// protection); set-state and set-mode change their part of the file and keep the rest
// (moriad/state_file.h).
#pragma once

#include <ostream>
#include <span>
#include <string_view>

namespace moriadctl {

enum ExitCode : int {
  kDone = 0,
  kStateFileFailed = 1,  // the state file could not be read or written, or is malformed
  kUsageError = 2,
};

// Runs one command line, without the program's name. What it shows goes to `out`; what went
// wrong, with the usage after a usage error, goes to `err`.
int run(std::span<const std::string_view> arguments, std::ostream& out, std::ostream& err);

}  // namespace moriadctl
