// fwctl's commands over the shared firewall product list.

#include "command.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "base/firewall_products.h"

namespace fwctl {
namespace {

namespace fw = platform::firewall;

constexpr std::string_view kUsage =
    "usage: fwctl --products <path> COMMAND\n"
    "  list                  print the registered firewall products: owner, categories, name\n"
    "  -h, --help            print this text\n"
    "  --version             print the version\n";

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

int list(const fw::ProductList& products, std::ostream& out) {
  for (const fw::Registration& registration : products.entries()) {
    std::string categories;
    for (const int category : registration.categories) {
      categories += (categories.empty() ? "" : ",") + std::to_string(category);
    }
    out << "owner=" << registration.owner << " categories=" << (categories.empty() ? "-" : categories)
        << " name=" << registration.name << "\n";
  }
  return kDone;
}

int execute(std::span<const std::string_view> arguments, std::ostream& out) {
  std::optional<std::string_view> path;
  size_t next = 0;
  while (next < arguments.size() && arguments[next].starts_with("-")) {
    const std::string_view option = arguments[next++];
    if (option == "--help" || option == "-h") {
      out << kUsage;
      return kDone;
    }
    if (option == "--version") {
      out << "fwctl " << NP_VERSION << "\n";
      return kDone;
    }
    if (option != "--products") throw UsageError("unknown option " + std::string(option));
    if (next == arguments.size()) throw UsageError("--products needs a path");
    path = arguments[next++];
  }
  if (!path) throw UsageError("--products is required");
  if (next == arguments.size()) throw UsageError("a command is required");
  const std::string_view command = arguments[next++];
  if (command != "list") throw UsageError("unknown command " + std::string(command));
  if (next != arguments.size()) throw UsageError("list takes no arguments");
  return list(fw::ProductList(std::string(*path)), out);
}

}  // namespace

int run(std::span<const std::string_view> arguments, std::ostream& out, std::ostream& err) {
  try {
    return execute(arguments, out);
  } catch (const UsageError& error) {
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
