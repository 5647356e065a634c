// The options of a host tool's command line: -h/--help, --version and the one path option the tool
// needs (moriadctl's --state-file, scmctl's --table, fwctl's --products), in front of its command
// or, for a tool whose commands take no word starting with "-", anywhere among its words.
#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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

// Takes the option at arguments[*at]: -h/--help and --version are answered on `out` (true), the path
// option's value goes into *path; any other option is a UsageError.
inline bool take_option(std::span<const std::string_view> arguments, size_t* at, std::string_view tool,
                        std::string_view usage, std::string_view path_option, std::optional<std::string_view>* path,
                        std::ostream& out) {
  const std::string_view option = arguments[(*at)++];
  if (option == "--help" || option == "-h") {
    out << usage;
    return true;
  }
  if (option == "--version") {
    out << tool << " " << NP_VERSION << "\n";
    return true;
  }
  if (option != path_option) throw UsageError("unknown option " + std::string(option));
  if (*at == arguments.size()) throw UsageError(std::string(path_option) + " needs a path");
  *path = arguments[(*at)++];
  return false;
}

// Reads the options in front of the command; the path option is required unless --help or
// --version is answered on `out` first.
inline LeadingOptions read_leading_options(std::span<const std::string_view> arguments, std::string_view tool,
                                           std::string_view usage, std::string_view path_option, std::ostream& out) {
  LeadingOptions read;
  std::optional<std::string_view> path;
  while (read.next < arguments.size() && arguments[read.next].starts_with("-")) {
    read.answered = take_option(arguments, &read.next, tool, usage, path_option, &path, out);
    if (read.answered) return read;
  }
  if (!path) throw UsageError(std::string(path_option) + " is required");
  read.path = *path;
  return read;
}

struct Options {
  bool answered = false;                // --help or --version was answered: nothing more to do
  std::string_view path;                // the path option's value
  std::vector<std::string_view> words;  // the other words, in order
};

// As read_leading_options, for a tool none of whose commands takes a word starting with "-": the
// options may stand before, among or after the command's words.
inline Options read_options(std::span<const std::string_view> arguments, std::string_view tool,
                            std::string_view usage, std::string_view path_option, std::ostream& out) {
  Options read;
  std::optional<std::string_view> path;
  for (size_t at = 0; at < arguments.size();) {
    if (!arguments[at].starts_with("-")) {
      read.words.push_back(arguments[at++]);
      continue;
    }
    read.answered = take_option(arguments, &at, tool, usage, path_option, &path, out);
    if (read.answered) return read;
  }
  if (!path) throw UsageError(std::string(path_option) + " is required");
  read.path = *path;
  return read;
}

}  // namespace tool_command
