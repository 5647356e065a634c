// fwctl's commands over the shared firewall product list.

#include "command.h"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "base/firewall_products.h"
#include "tool_command/leading_options.h"

namespace fwctl {
namespace {

namespace fw = platform::firewall;

// Printed after every usage error in run and handed to read_leading_options. The exit statuses
// listed match ExitCode.
constexpr std::string_view kUsage =
    "usage: fwctl --products <path> COMMAND\n"
    "  list                  print the registered firewall products: owner, categories, name\n"
    "  -h, --help            print this text\n"
    "  --version             print the version\n"
    "exit status: 0 done; 1 the list is missing, could not be read or is malformed; 2 a bad command line\n";

// exists() with an error_code returns false both when the path is absent and when it cannot be
// checked. Only the second case sets error, so ENOENT is supplied for the first. A folder passes
// this check and fails later, when read.
int list(const fw::ProductList& products, std::ostream& out) {
  // The platform takes a missing list for an empty one; here it is a path that names no list.
  std::error_code error;
  if (!std::filesystem::exists(products.path(), error)) {
    throw std::system_error(error ? error : std::make_error_code(std::errc::no_such_file_or_directory),
                            "no firewall product list at " + products.path().string());
  }
  std::vector<fw::Registration> registrations;
  // Rethrown with the path in front so the message names the file; the run handler prints it as
  // is.
  try {
    registrations = products.entries();
  } catch (const fw::MalformedList& malformed) {
    throw fw::MalformedList(products.path().string() + ": " + malformed.what());
  }
  for (const fw::Registration& registration : registrations) {
    out << "owner=" << registration.owner << " categories=" << fw::category_text(registration.categories)
        << " name=" << registration.name << "\n";
  }
  return kDone;
}

// read_leading_options deals with --products, --help and --version. answered means it has already
// written its reply, so nothing else runs.
int execute(std::span<const std::string_view> arguments, std::ostream& out) {
  const tool_command::LeadingOptions options =
      tool_command::read_leading_options(arguments, "fwctl", kUsage, "--products", out);
  if (options.answered) return kDone;
  const std::string_view path = options.path;
  size_t next = options.next;
  if (next == arguments.size()) throw tool_command::UsageError("a command is required");
  const std::string_view command = arguments[next++];
  if (command != "list") throw tool_command::UsageError("unknown command " + std::string(command));
  if (next != arguments.size()) throw tool_command::UsageError("list takes no arguments");
  // The path is copied into a std::string because the ProductList built here takes a string path.
  return list(fw::ProductList(std::string(path)), out);
}

}  // namespace

// Maps failures to exit codes: a usage error also prints the usage, and a malformed list or a
// system error gives kListFailed. Any other exception leaves run.
int run(std::span<const std::string_view> arguments, std::ostream& out, std::ostream& err) {
  try {
    return execute(arguments, out);
  } catch (const tool_command::UsageError& error) {
    err << "fwctl: " << error.what() << "\n" << kUsage;
    return kUsageError;
  } catch (const fw::MalformedList& error) {
    err << "fwctl: " << error.what() << "\n";
    return kListFailed;
  } catch (const std::system_error& error) {
    err << "fwctl: " << error.what() << "\n";
    return kListFailed;
  }
}

}  // namespace fwctl
