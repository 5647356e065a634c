// What fwctl does, apart from its main() so that its tests run it in this process.
//
//   fwctl --products <path> list
//   fwctl -h | --help | --version
//
// The path is the shared list of firewall products (base/firewall_products.h). list prints one
// line per registration of a running process, oldest first:
//
//   owner=<pid> categories=<ascending, comma-separated, or -> name=<display name>
#pragma once

#include <ostream>
#include <span>
#include <string_view>

namespace fwctl {

enum ExitCode : int {
  kDone = 0,
  kListFailed = 1,  // the list is missing, could not be read or is malformed
  kUsageError = 2,
};

// Runs one command line, without the program's name. What it shows goes to `out`; what went
// wrong, with the usage after a usage error, goes to `err`.
int run(std::span<const std::string_view> arguments, std::ostream& out, std::ostream& err);

}  // namespace fwctl
