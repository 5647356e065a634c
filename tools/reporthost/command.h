// What reporthost does, apart from its main() so that its tests run it in this process.
//
//   reporthost <FW|NIPS|NETAUTH> <filter> <fixture directory> -name <process name>
//   reporthost -h | --help | --version
//
// Loads Tallyrin by name, as an outside host does, with the Rovan stand-in answering from the
// fixture directory (docs/reports.md), and calls the component's report export with the filter.
// The sink prints the report (AppendData) on the output and the message of an inactive component
// (AppendMessage) on the error output, each as UTF-8 and ended by a line break; then the export's
// result is printed as 0x%08X, a failure followed by its message text (Lustrel's, from the folder
// the product key's "ProductInstallPath" names, which this process's registry holds as an
// installed host's does). "-name" comes last: the library takes the rest of the process's
// command line as the process's name, which names its log file.
#pragma once

#include <filesystem>
#include <ostream>
#include <span>
#include <string_view>

namespace reporthost {

enum ExitCode : int {
  kDone = 0,
  kReportFailed = 1,  // the export returned a failure, or the library or its export was not found
  kUsageError = 2,    // a bad command line, or a fixture directory malformed or without the component's folder
};

// What the host finds installed: the file name (or path) the library is loaded by, and the folder
// behind C:\ that holds the product's files (the message library Lustrel).
struct Installation {
  const char* library;
  std::filesystem::path sandbox;
};

// Runs one command line, without the program's name.
int run(std::span<const std::string_view> arguments, const Installation& installation, std::ostream& out,
        std::ostream& err);

}  // namespace reporthost
