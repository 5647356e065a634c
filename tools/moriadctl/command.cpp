// moriadctl's commands over the Moriad double's state file. A command checks all of its words
// before it touches the file, so a usage error never changes anything.

#include "command.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "moriad/state_file.h"

namespace moriadctl {
namespace {

using peers::moriad::StateFile;
using Words = std::span<const std::string_view>;

constexpr std::string_view kUsage =
    "usage: moriadctl --state-file <path> [show | set-state N | set-mode answers|fails|absent [status]]\n"
    "  --state-file <path>     the Moriad double's state file (required)\n"
    "  show                    print the state in the state file's format (the default)\n"
    "  set-state N             what mode answers answers: decimal, or 0x and hex digits\n"
    "  set-mode MODE [status]  answers, fails (with the NTSTATUS given, as 0xC00000A3) or absent\n"
    "  -h, --help              print this text\n"
    "  --version               print the version\n";

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void expect_words(std::string_view command, Words words, size_t least, size_t most) {
  if (words.size() < least || words.size() > most) {
    throw UsageError(std::string(command) + " takes " +
                     (least == most ? std::to_string(least) : std::to_string(least) + " or " + std::to_string(most)) +
                     " argument(s)");
  }
}

void show(StateFile& file, Words words, std::ostream& out) {
  expect_words("show", words, 0, 0);
  out << peers::moriad::format_state(file.read());
}

void set_state(StateFile& file, Words words, std::ostream&) {
  expect_words("set-state", words, 1, 1);
  const std::optional<uint32_t> value = peers::moriad::parse_number(words[0]);
  if (!value) {
    throw UsageError("set-state needs a 32-bit number, decimal or 0x and hex digits: " + std::string(words[0]));
  }
  file.set_value(*value);
}

void set_mode(StateFile& file, Words words, std::ostream&) {
  expect_words("set-mode", words, 1, 2);
  const std::optional<peers::moriad::Mode> mode = peers::moriad::parse_mode(words[0]);
  if (!mode) throw UsageError("unknown mode " + std::string(words[0]) + " (answers, fails or absent)");
  std::optional<NTSTATUS> failure;
  if (words.size() == 2) {
    if (*mode != peers::moriad::Mode::fails) throw UsageError("a status goes with mode fails only");
    failure = peers::moriad::parse_failure_status(words[1]);
    if (!failure) throw UsageError("not a warning or error NTSTATUS: " + std::string(words[1]));
  }
  file.set_mode(*mode, failure);
}

struct Command {
  std::string_view name;
  void (*run)(StateFile& file, Words words, std::ostream& out);
};

constexpr Command kCommands[] = {
    {"show", show},
    {"set-state", set_state},
    {"set-mode", set_mode},
};

int execute(Words arguments, std::ostream& out) {
  std::optional<std::string_view> state_file;
  size_t next = 0;
  while (next < arguments.size() && arguments[next].starts_with("-")) {
    const std::string_view option = arguments[next++];
    if (option == "--help" || option == "-h") {
      out << kUsage;
      return kDone;
    }
    if (option == "--version") {
      out << "moriadctl " << NP_VERSION << "\n";
      return kDone;
    }
    if (option != "--state-file") throw UsageError("unknown option " + std::string(option));
    if (next == arguments.size()) throw UsageError("--state-file needs a path");
    state_file = arguments[next++];
  }
  if (!state_file) throw UsageError("--state-file is required");
  const std::string_view name = next < arguments.size() ? arguments[next++] : "show";
  for (const Command& command : kCommands) {
    if (command.name != name) continue;
    StateFile file{std::string(*state_file)};
    command.run(file, arguments.subspan(next), out);
    return kDone;
  }
  throw UsageError("unknown command " + std::string(name));
}

}  // namespace

int run(std::span<const std::string_view> arguments, std::ostream& out, std::ostream& err) {
  try {
    return execute(arguments, out);
  } catch (const UsageError& error) {
    err << "moriadctl: " << error.what() << "\n" << kUsage;
    return kUsageError;
  } catch (const peers::moriad::MalformedState& error) {
    err << "moriadctl: malformed state file " << error.what()
        << "\n  mend it, or remove it to start again from the defaults\n";
    return kStateFileFailed;
  } catch (const std::system_error& error) {
    err << "moriadctl: " << error.what() << "\n";
    return kStateFileFailed;
  }
}

}  // namespace moriadctl
