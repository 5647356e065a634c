// The start of a host tool's command line: -h/--help, --version and the one path option the tool
// needs before its command (moriadctl's --state-file, scmctl's --table, fwctl's --products).
#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tool_command {

// A command line the tool cannot take: its run() prints the message and the usage, exit status 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct LeadingOptions {
  bool answered = false;  // --help or --version was answered: nothing more to do
  std::string_view path;  // the path option's value
  size_t next = 0;        // the first word after the options
};

// Reads the options in front of the command; the path option is required unless --help or
// --version is answered on `out` first.
inline LeadingOptions read_leading_options(std::span<const std::string_view> arguments, std::string_view tool,
                                           std::string_view usage, std::string_view path_option, std::ostream& out) {
  LeadingOptions read;
  std::optional<std::string_view> path;
  while (read.next < arguments.size() && arguments[read.next].starts_with("-")) {
    const std::string_view option = arguments[read.next++];
    if (option == "--help" || option == "-h") {
      out << usage;
      read.answered = true;
      return read;
    }
    if (option == "--version") {
      out << tool << " " << NP_VERSION << "\n";
      read.answered = true;
      return read;
    }
    if (option != path_option) throw UsageError("unknown option " + std::string(option));
    if (read.next == arguments.size()) throw UsageError(std::string(path_option) + " needs a path");
    path = arguments[read.next++];
  }
  if (!path) throw UsageError(std::string(path_option) + " is required");
  read.path = *path;
  return read;
}

}  // namespace tool_command
