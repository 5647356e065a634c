// nphost: runs the drivers on the stand-in kernel, as the system would. Three commands share the
// host run (host_run.h):
//
//   nphost tour [<scenario.json>] [options] [<registry file>...]   the scenario's stages (tour.h)
//   nphost replay --host <file> ... --registry <file>... <capture>...  (docs/replay.md)
//   nphost relay --host <file> ... --registry <file>...               (docs/relay.md)
//
// nphost alone, -h and --help list them. docs/nphost.md tells what each prints. Exit codes: 0 done;
// 1 a step failed once the kernel ran, or something was left behind; 2 the command line or an
// input is refused, before the kernel starts (one line naming the file and the fault; a command
// line that is not one prints the usage too).

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/registry.h"
#include "host/host_run.h"
#include "nphost/preparation.h"
#include "output/audit_file.h"
#include "relay/relay_driver.h"
#include "replay/replay_driver.h"
#include "replay/smb_withholding.h"
#include "tour/tour.h"

namespace {

// Exit codes: 0 done; 1 a step failed once the kernel ran; 2 the command line or an input is refused,
// before the kernel starts.
constexpr int kFailed = 1;
constexpr int kRefused = 2;

void put(std::string_view text, std::FILE* stream) { std::fwrite(text.data(), 1, text.size(), stream); }

// The run's events file and log opened (host_run.h): nothing, or the exit code of a refusal.
std::optional<int> opened(const nphost::HostRunOptions& options) {
  try {
    nphost::open_run_outputs(options);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "nphost: %s\n", error.what());
    return kRefused;
  }
  return std::nullopt;
}

// nphost tour [<scenario.json>] [options] [<registry file>...]
int tour(const std::vector<std::string>& arguments) {
  const nphost::Preparation prepared = nphost::prepare(arguments, platform::registry());
  if (!prepared.refusal.empty()) {
    put(prepared.refusal, stderr);
    return kRefused;
  }
  switch (prepared.request) {
    case nphost::Request::help:
      put(nphost::tour_usage(), stdout);
      return EXIT_SUCCESS;
    case nphost::Request::version:
      std::printf("nphost %s\n", NP_VERSION);
      return EXIT_SUCCESS;
    case nphost::Request::list:
      put(nphost::stage_list(), stdout);
      return EXIT_SUCCESS;
    case nphost::Request::run:
      break;
  }
  if (const std::optional<int> code = opened(prepared.options)) return *code;
  return nphost::run_tour(prepared.options, prepared.inputs) ? EXIT_SUCCESS : kFailed;
}

// A subcommand's refusal or help, printed: its exit code; nothing for a run.
template <typename Preparation>
std::optional<int> refused_or_help(const Preparation& prepared, std::string_view usage) {
  if (!prepared.refusal.empty()) {
    put(prepared.refusal, stderr);
    return kRefused;
  }
  if (prepared.request == nphost::Request::help) {
    put(usage, stdout);
    return EXIT_SUCCESS;
  }
  return std::nullopt;
}

// nphost replay [options] <capture>...: the replay's work in the host run.
int replay(const std::vector<std::string>& arguments) {
  const nphost::ReplayPreparation prepared = nphost::prepare_replay(arguments, platform::registry());
  if (const std::optional<int> code = refused_or_help(prepared, nphost::kReplayUsage)) return *code;
  if (const std::optional<int> code = opened(prepared.options)) return *code;
  nphost::HostWork work;
  // An SMB server's captured answers to the requests the drivers absorbed are withheld.
  work.with_gatrel = [&](nphost::HostSession& session) {
    return nphost::run_replay(session, prepared.inputs, nphost::replay::smb_withholding);
  };
  return nphost::run_host(prepared.options, prepared.host_run, work) ? EXIT_SUCCESS : kFailed;
}

// nphost relay [options]: the relay's work in the host run; the audit lines it caused printed once
// Gatrel has unloaded.
int relay(const std::vector<std::string>& arguments) {
  // The relay takes over the listeners its preparation opened.
  nphost::RelayPreparation prepared = nphost::prepare_relay(arguments, platform::registry());
  if (const std::optional<int> code = refused_or_help(prepared, nphost::kRelayUsage)) return *code;
  if (const std::optional<int> code = opened(prepared.options)) return *code;
  size_t audit_first = 0;
  nphost::HostWork work;
  work.with_gatrel = [&](nphost::HostSession& session) {
    audit_first = nphost::audit_line_count();
    return nphost::run_relay(session, prepared.inputs);
  };
  work.after_gatrel = [&] { nphost::print_audit_lines(audit_first, "  audit: "); };
  return nphost::run_host(prepared.options, prepared.host_run, work) ? EXIT_SUCCESS : kFailed;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
  const std::string command = arguments.empty() ? "" : arguments.front();
  const std::vector<std::string> rest(arguments.begin() + std::min<size_t>(arguments.size(), 1), arguments.end());
  try {
    if (command == "tour") return tour(rest);
    if (command == "replay") return replay(rest);
    if (command == "relay") return relay(rest);
    if (command == "-h" || command == "--help") {
      put(nphost::kOverview, stdout);
      return EXIT_SUCCESS;
    }
    if (command == "--version") {
      std::printf("nphost %s\n", NP_VERSION);
      return EXIT_SUCCESS;
    }
    if (!command.empty()) std::fprintf(stderr, "nphost: no command %s\n", command.c_str());
    put(nphost::kOverview, command.empty() ? stdout : stderr);
    return kRefused;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "nphost: %s\n", error.what());
    return kFailed;
  }
}
