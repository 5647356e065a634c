// scmctl's commands over the service manager's table. A command checks all of its words before it
// touches the table or a service, so a usage error changes nothing.

#include "command.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "base/service_table.h"
#include "tool_command/leading_options.h"
#include "um/types.h"
#include "um/winsvc.h"
#include "um_common/message_text.h"

namespace scmctl {
namespace {

namespace svc = platform::services;
using Words = std::span<const std::string_view>;

// Printed after every usage error and, through read_leading_options, for -h and --help.
constexpr std::string_view kUsage =
    "usage: scmctl --table <path> COMMAND\n"
    "  start NAME --program PATH [--sandbox DIR] [--registry FILE] [--moriad-state FILE] [-- ARGS...]\n"
    "                        run PATH as the service's process; returns once it runs or has stopped.\n"
    "                        In the sandbox (--sandbox, else NP_UM_SANDBOX_ROOT), service-manager/NAME/\n"
    "                        holds output.log, the process's standard output and error, and with\n"
    "                        --registry registry.txt, the live registry: a copy of FILE, which is\n"
    "                        never written\n"
    "  start NAME            run a service installed without a process\n"
    "  stop NAME             send STOP and wait for the process to end (a service without a\n"
    "                        process: it stops); a service that accepts no STOP now (Pellhaven until\n"
    "                        its Parameters value StopAccept is 1) refuses it: shutdown stops it\n"
    "  install NAME          install a service without a process, stopped\n"
    "  remove NAME           remove the service from the table\n"
    "  mark-delete NAME      mark the service for deletion\n"
    "  interrogate NAME      send INTERROGATE\n"
    "  shutdown [NAME]       send SHUTDOWN (to every running service without a name) and wait\n"
    "  status NAME           print every status record the service reported, oldest first\n"
    "  -h, --help            print this text\n"
    "  --version             print the version\n"
    "exit status: 0 done; 1 the manager or the service refused (a Win32 error), or the table could not\n"
    "             be read or written, or is malformed; 2 a bad command line, nothing changed\n";

// Exactly one word, so "stop a b" and a bare "stop" are both usage errors.
std::string_view one_name(std::string_view command, Words words) {
  if (words.size() != 1) throw tool_command::UsageError(std::string(command) + " takes the service's name");
  return words[0];
}

// Refusals go to the normal output, not the error output, with the Win32 error's message text, and
// return kRefused.
int refused(std::ostream& out, std::string_view name, std::string_view what, uint32_t error) {
  out << name << ": " << what << " refused: error " << error << ": " << MessageTextForOutput(HRESULT_FROM_WIN32(error))
      << "\n";
  return kRefused;
}

// Whether `name` is a service installed without a process.
bool processless(const svc::ServiceTable& table, std::string_view name) {
  // A service missing from the table counts as not processless, so start and stop take the process
  // path for it.
  const std::optional<svc::ServiceEntry> entry = table.find(name);
  return entry && entry->processless;
}

// Appends the state to a service without a process and shows its status.
int set_state(const svc::ServiceTable& table, std::string_view name, uint32_t state, std::string_view what,
              std::ostream& out) {
  // After a success the entry is looked up again, and its newest status record is the one this
  // state change added.
  const uint32_t error = svc::set_processless_state(table, name, state);
  if (error != 0) return refused(out, name, what, error);
  out << name << ": " << (state == svc::kRunning ? "started, " : "stopped, ")
      << svc::describe(table.find(name)->records.back()) << "\n";
  return kDone;
}

// What start runs the program with: its options read, nothing touched yet.
struct ProcessStart {
  std::string program;
  std::filesystem::path sandbox;
  std::optional<std::filesystem::path> registry;  // the file the live registry is copied from
  std::map<std::string, std::string> environment;
  std::vector<std::string> arguments;
};

ProcessStart read_process_start(Words words) {
  ProcessStart start;
  std::optional<std::string> program;
  std::optional<std::string> sandbox;
  // Word 0 is the service's name, so options start at 1. A repeated option keeps its last value.
  for (size_t at = 1; at < words.size(); ++at) {
    const std::string_view option = words[at];
    if (option == "--") {
      // Everything after "--" goes to the program unread, even words that look like options:
      // "--program p -- -x" gives the argument list {"-x"}.
      start.arguments.assign(words.begin() + static_cast<std::ptrdiff_t>(at) + 1, words.end());
      break;
    }
    // An option that is the last word has no value and is refused here, before any option is
    // matched.
    if (at + 1 == words.size()) throw tool_command::UsageError(std::string(option) + " needs a value");
    const std::string value(words[++at]);
    if (option == "--program") {
      program = value;
    } else if (option == "--sandbox") {
      sandbox = value;
    } else if (option == "--registry") {
      start.registry = value;
    } else if (option == "--moriad-state") {
      start.environment["NP_MORIAD_STATE_FILE"] = value;
    } else {
      throw tool_command::UsageError("unknown start option " + std::string(option));
    }
  }
  if (!program) throw tool_command::UsageError("start needs --program");
  start.program = *program;
  if (!sandbox) {
    // An inherited variable that is empty counts as unset.
    if (const char* inherited = std::getenv("NP_UM_SANDBOX_ROOT"); inherited != nullptr && *inherited != '\0') {
      sandbox = inherited;
    }
  }
  if (!sandbox) {
    throw tool_command::UsageError("start needs --sandbox (or NP_UM_SANDBOX_ROOT): the service's log goes there");
  }
  start.sandbox = *sandbox;
  // The chosen sandbox is also handed to the process through its environment.
  start.environment["NP_UM_SANDBOX_ROOT"] = *sandbox;
  // A missing registry file is caught here as a usage error, before any folder is created or
  // anything is copied.
  if (std::error_code error; start.registry && !std::filesystem::is_regular_file(*start.registry, error)) {
    throw tool_command::UsageError("--registry " + start.registry->string() + ": no such file");
  }
  return start;
}

int start(const svc::ServiceTable& table, Words words, std::ostream& out) {
  if (words.empty() || words[0].starts_with("-"))
    throw tool_command::UsageError("start takes the service's name first");
  const std::string_view name = words[0];
  // Only a bare name for a processless service takes the processless path. A name with options, or
  // a service with a process, needs --program, so a bare "start NAME" for such a service is
  // refused as a usage error.
  if (words.size() == 1 && processless(table, name)) return set_state(table, name, svc::kRunning, "start", out);
  ProcessStart launch = read_process_start(words);
  // The live registry of a service still running is its own: nothing is copied over it.
  if (const std::optional<svc::ServiceEntry> entry = table.find(name);
      entry && svc::current_state(*entry) != svc::kStopped) {
    // A running service is refused before its folder is made or its registry copy is overwritten.
    return refused(out, name, "start", svc::kErrorServiceAlreadyRunning);
  }
  const std::filesystem::path folder = launch.sandbox / "service-manager" / std::string(name);
  // Filesystem failures throw std::system_error, which run turns into kTableFailed.
  std::filesystem::create_directories(folder);
  const std::filesystem::path log = std::filesystem::absolute(folder / "output.log");
  if (launch.registry) {
    // The service writes its live registry back as it changes: a copy, so the file given stays as written.
    const std::filesystem::path live = std::filesystem::absolute(folder / "registry.txt");
    // Each start copies the file again, so the live registry begins from the given file every
    // time.
    std::filesystem::copy_file(*launch.registry, live, std::filesystem::copy_options::overwrite_existing);
    launch.environment["NP_UM_REGISTRY_FILE"] = live.string();
    out << name << ": live registry " << live.string() << ", a copy of " << launch.registry->string() << "\n";
  }
  out << name << ": standard output and error to " << log.string() << "\n";
  const uint32_t error = svc::start_service(table, name, launch.program, launch.arguments, launch.environment, log);
  if (error != 0) return refused(out, name, "start", error);
  const std::optional<svc::ServiceEntry> entry = table.find(name);
  // The service may not have reported a status yet, which is printed as such rather than read from
  // an empty list.
  out << name << ": started, "
      << (entry && !entry->records.empty() ? svc::describe(entry->records.back()) : "no status reported") << "\n";
  return kDone;
}

// Sends the control; with `wait`, waits for the process once the control was taken. The answer:
// 0, or the Win32 error it was refused with.
uint32_t send(const svc::ServiceTable& table, std::string_view name, uint32_t control, std::string_view what,
              bool wait, std::ostream& out) {
  const uint32_t error = svc::control_service(table, name, control);
  if (error != 0) {
    refused(out, name, what, error);
    return error;
  }
  out << name << ": " << what << " taken\n";
  // "process ended" is printed only when the wait reports that the process ended.
  if (wait && svc::wait_for_process_end(table, name)) out << name << ": process ended\n";
  return 0;
}

// Maps send's answer to an exit code, where any Win32 error becomes kRefused.
int exit_code(uint32_t error) { return error == 0 ? kDone : kRefused; }

// Why a service refused STOP as a control it does not accept, and what stops it instead.
void explain_stop_refusal(const svc::ServiceTable& table, std::string_view name, std::ostream& out) {
  const std::optional<svc::ServiceEntry> entry = table.find(name);
  // Without a status record there is no accepted-controls mask to explain.
  if (!entry || entry->records.empty()) return;
  const uint32_t accepted = entry->records.back().controls_accepted;
  if ((accepted & SERVICE_ACCEPT_STOP) != 0) return;
  // The mask is printed in hex, and the stream is returned to decimal for later output.
  out << name << ": it accepts no STOP now (accepted=0x" << std::hex << accepted << std::dec << "); ";
  if ((accepted & SERVICE_ACCEPT_SHUTDOWN) != 0) {
    // Suggests the exact shutdown command, including the table path this run used.
    out << "it accepts SHUTDOWN: scmctl --table " << table.path().string() << " shutdown " << name << "\n";
  } else {
    out << "nor SHUTDOWN: ending its process stops it\n";
  }
}

int stop(const svc::ServiceTable& table, Words words, std::ostream& out) {
  const std::string_view name = one_name("stop", words);
  // A processless service has no process to send STOP to, so its state is set directly.
  if (processless(table, name)) return set_state(table, name, svc::kStopped, "stop", out);
  const uint32_t error = send(table, name, svc::kControlStop, "STOP", true, out);
  // Only a refusal with kErrorInvalidServiceControl gets the explanation; other errors print the
  // refusal alone.
  if (error == svc::kErrorInvalidServiceControl) explain_stop_refusal(table, name, out);
  return exit_code(error);
}

int install(const svc::ServiceTable& table, Words words, std::ostream& out) {
  const std::string_view name = one_name("install", words);
  if (const uint32_t error = svc::install_processless(table, name); error != 0) {
    return refused(out, name, "install", error);
  }
  out << name << ": installed\n";
  return kDone;
}

int remove(const svc::ServiceTable& table, Words words, std::ostream& out) {
  const std::string_view name = one_name("remove", words);
  // A name not in the table is reported as the service not existing.
  if (!table.remove(name)) return refused(out, name, "remove", svc::kErrorServiceDoesNotExist);
  out << name << ": removed\n";
  return kDone;
}

int mark_delete(const svc::ServiceTable& table, Words words, std::ostream& out) {
  const std::string_view name = one_name("mark-delete", words);
  if (const uint32_t error = svc::mark_for_delete(table, name); error != 0) {
    return refused(out, name, "mark-delete", error);
  }
  out << name << ": marked for deletion\n";
  return kDone;
}

int interrogate(const svc::ServiceTable& table, Words words, std::ostream& out) {
  return exit_code(send(table, one_name("interrogate", words), svc::kControlInterrogate, "INTERROGATE", false, out));
}

int shutdown(const svc::ServiceTable& table, Words words, std::ostream& out) {
  if (words.size() > 1) throw tool_command::UsageError("shutdown takes at most a service's name");
  // A named service gets SHUTDOWN and the wait even when it has no socket, in which case the
  // manager answers.
  if (words.size() == 1) return exit_code(send(table, words[0], svc::kControlShutdown, "SHUTDOWN", true, out));
  int result = kDone;
  for (const svc::ServiceEntry& entry : table.entries()) {
    // Without a name, only entries with a non-empty socket are sent SHUTDOWN. A refusal does not
    // stop the loop, but any refusal makes the exit code kRefused.
    if (entry.socket.empty()) continue;
    if (send(table, entry.name, svc::kControlShutdown, "SHUTDOWN", true, out) != 0) result = kRefused;
  }
  return result;
}

int status(const svc::ServiceTable& table, Words words, std::ostream& out) {
  const std::string_view name = one_name("status", words);
  const std::optional<svc::ServiceEntry> entry = table.find(name);
  if (!entry) return refused(out, name, "status", svc::kErrorServiceDoesNotExist);
  // Prints the records in the table's order; a service with no records prints nothing and still
  // succeeds.
  for (const svc::StatusRecord& record : entry->records) out << name << ": " << svc::describe(record) << "\n";
  return kDone;
}

struct Command {
  std::string_view name;
  int (*run)(const svc::ServiceTable& table, Words words, std::ostream& out);
};

// Looked up by exact name in order, so commands are case-sensitive.
constexpr Command kCommands[] = {
    {"start", start},       {"stop", stop},     {"interrogate", interrogate},   {"shutdown", shutdown},
    {"status", status},     {"install", install}, {"remove", remove},         {"mark-delete", mark_delete},
};

int execute(Words arguments, std::ostream& out) {
  // Reads --table and answers -h, --help and --version itself; answered means the text was already
  // printed and nothing else runs.
  const tool_command::LeadingOptions options =
      tool_command::read_leading_options(arguments, "scmctl", kUsage, "--table", out);
  if (options.answered) return kDone;
  const std::string_view table = options.path;
  size_t next = options.next;
  if (next == arguments.size()) throw tool_command::UsageError("a command is required");
  const std::string_view name = arguments[next++];
  for (const Command& command : kCommands) {
    // The table is opened only once the command name has matched, and the command gets only the
    // words after its name.
    if (command.name == name) return command.run(svc::ServiceTable(std::string(table)), arguments.subspan(next), out);
  }
  // An unknown command is a usage error, so nothing is opened or changed.
  throw tool_command::UsageError("unknown command " + std::string(name));
}

}  // namespace

int run(std::span<const std::string_view> arguments, std::ostream& out, std::ostream& err) {
  try {
    return execute(arguments, out);
  } catch (const tool_command::UsageError& error) {
    // Usage errors print the full usage after the problem and return 2, and the commands check all
    // their words before changing anything.
    err << "scmctl: " << error.what() << "\n" << kUsage;
    return kUsageError;
  } catch (const svc::MalformedTable& error) {
    err << "scmctl: " << error.what() << "\n";
    return kTableFailed;
  } catch (const std::system_error& error) {
    err << "scmctl: " << error.what() << "\n";
    return kTableFailed;
  }
}

}  // namespace scmctl
