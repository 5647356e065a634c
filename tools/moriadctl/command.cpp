// moriadctl's commands over the Moriad double's state file. A command checks all of its words
// before it touches the file, so a usage error never changes anything.

#include "command.h"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "moriad/state_file.h"
#include "tool_command/leading_options.h"

namespace moriadctl {
namespace {

using peers::moriad::StateFile;
using Words = std::span<const std::string_view>;

// Printed after every usage error and for --help. The help tests expect each word of the usage on
// a line of its own and the exit-status text wrapped exactly as here.
constexpr std::string_view kUsage =
    "usage: moriadctl --state-file <path> [show | set-state N | set-mode answers|fails|absent [status]]\n"
    "  --state-file <path>     the Moriad double's state file (required; before or after the command)\n"
    "  show                    print the state in the state file's format (the default)\n"
    "  set-state N             what a query answers in mode answers: decimal, or 0x and hex digits\n"
    "  set-mode MODE [status]  answers, fails (with the NTSTATUS given, as 0xC00000A3) or absent\n"
    "  -h, --help              print this text\n"
    "  --version               print the version\n"
    "exit status: 0 done; 1 the state file could not be read or written, or is malformed; 2 a bad command\n"
    "             line, nothing changed\n";

// With least 1 and most 2 the message reads "takes 1 or 2 argument(s)". When least equals most it
// reads, for example, "takes 0 argument(s)". It throws before the command reads or writes
// anything.
void expect_words(std::string_view command, Words words, size_t least, size_t most) {
  if (words.size() < least || words.size() > most) {
    throw tool_command::UsageError(
        std::string(command) + " takes " +
        (least == most ? std::to_string(least) : std::to_string(least) + " or " + std::to_string(most)) +
        " argument(s)");
  }
}

// format_state prints all three keys, filling in defaults for the ones the file lacks, so a file
// holding only "state=5" shows mode and status too. The file itself is left as it was.
void show(StateFile& file, Words words, std::ostream& out) {
  expect_words("show", words, 0, 0);
  out << peers::moriad::format_state(file.read());
}

// parse_number accepts decimal or 0x and hex digits, and refuses a value above 32 bits such as
// 4294967296. Only the state is changed; the file's other keys are kept.
void set_state(StateFile& file, Words words, std::ostream&) {
  expect_words("set-state", words, 1, 1);
  const std::optional<uint32_t> value = peers::moriad::parse_number(words[0]);
  if (!value) {
    throw tool_command::UsageError("set-state needs a 32-bit number, decimal or 0x and hex digits: " +
                                   std::string(words[0]));
  }
  file.set_value(*value);
}

// Every word is checked (the mode, whether a status may follow, the status itself) before
// set_mode, so a bad word leaves the file untouched. Without a status word, failure stays nullopt.
void set_mode(StateFile& file, Words words, std::ostream&) {
  expect_words("set-mode", words, 1, 2);
  const std::optional<peers::moriad::Mode> mode = peers::moriad::parse_mode(words[0]);
  if (!mode) throw tool_command::UsageError("unknown mode " + std::string(words[0]) + " (answers, fails or absent)");
  std::optional<NTSTATUS> failure;
  if (words.size() == 2) {
    if (*mode != peers::moriad::Mode::fails) throw tool_command::UsageError("a status goes with mode fails only");
    failure = peers::moriad::parse_failure_status(words[1]);
    if (!failure) throw tool_command::UsageError("not a warning or error NTSTATUS: " + std::string(words[1]));
  }
  file.set_mode(*mode, failure);
}

// A command's name with the function that checks its words and runs it. execute compares run
// against show to know when to add the missing-file note.
struct Command {
  std::string_view name;
  void (*run)(StateFile& file, Words words, std::ostream& out);
};

constexpr Command kCommands[] = {
    {"show", show},
    {"set-state", set_state},
    {"set-mode", set_mode},
};

// read_options finds --state-file anywhere among the arguments and answers --help and --version
// itself. No words means show. The StateFile is made only after a name matches, so an unknown
// command never touches the file. The folder is checked before the command runs, and subspan(1)
// drops the command's name from its words.
int execute(Words arguments, std::ostream& out, std::ostream& err) {
  const tool_command::Options options =
      tool_command::read_options(arguments, "moriadctl", kUsage, "--state-file", out);
  if (options.answered) return kDone;
  const Words words = options.words;
  const std::string_view name = words.empty() ? "show" : words[0];
  for (const Command& command : kCommands) {
    if (command.name != name) continue;
    StateFile file{std::string(options.path)};
    // As nphost refuses it: no command can make the file there, and show's defaults would mislead.
    if (const std::optional<std::string> fault = peers::moriad::missing_folder_fault(file.path())) {
      err << "moriadctl: " << file.path().string() << ": " << *fault << "\n";
      return kStateFileFailed;
    }
    command.run(file, words.empty() ? words : words.subspan(1), out);
    // What show printed are the defaults, which no file holds yet.
    std::error_code error;
    // The error_code overload keeps a failing check from throwing after show has already printed.
    // The note goes to err, and the exit code stays 0.
    if (command.run == show && !std::filesystem::exists(file.path(), error)) {
      err << "moriadctl: " << peers::moriad::missing_state_note(file.path()) << "\n";
    }
    return kDone;
  }
  // Reached only when no entry in kCommands has the name; the file has not been opened.
  throw tool_command::UsageError("unknown command " + std::string(name));
}

}  // namespace

// Maps exceptions to exit codes: a usage error gives 2 with the usage, while a malformed file or a
// std::system_error gives 1. Other exceptions pass through to the caller.
int run(std::span<const std::string_view> arguments, std::ostream& out, std::ostream& err) {
  try {
    return execute(arguments, out, err);
  } catch (const tool_command::UsageError& error) {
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
