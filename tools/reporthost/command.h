// What reporthost does, apart from its main() so that its tests run it in this process.
//
//   reporthost <FW|NIPS|NETAUTH> <filter> <fixture directory> -name <process name>
//   reporthost -h | --help | --version
//
// Loads Tallyrin by name, as an outside host does, with the Rovan stand-in answering from the
// fixture directory (docs/reports.md), and calls the component's report export with the filter.
// The sink prints the report (AppendData) on the output and the message of an inactive component
// (AppendMessage) on the error output, each as UTF-8 and ended by a line break; then the export's
// result is printed as 0x%08X. "-name" comes last: the library takes the rest of the process's
// command line as the process's name, which names its log file.
#pragma once

#include <ostream>
#include <span>
#include <string_view>

namespace reporthost {

enum ExitCode : int {
  kDone = 0,
  kReportFailed = 1,  // the export returned a failure
  kUsageError = 2,
  kInputFailed = 3,  // the fixture directory is malformed, or the library or its export not found
};

// Runs one command line, without the program's name; `library` is the file name (or path) the
// library is loaded by.
int run(std::span<const std::string_view> arguments, const char* library, std::ostream& out, std::ostream& err);

}  // namespace reporthost
