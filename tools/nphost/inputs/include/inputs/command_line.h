// nphost's command line (nphost.cpp tells what a run does): the files and switches it names, read
// into Options, and the usage printed for -h and after the reason a command line is refused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "km/types.h"
#include "replay/chunker.h"

namespace nphost {

// Printed for nphost alone, -h and --help: the commands, one line each.
extern const std::string_view kOverview;
// Printed for -h and --help, and after the reason a command line is refused: the replay's (nphost
// replay ...) and the relay's (nphost relay ...); the tour's is tour_usage() (tour.h).
extern const std::string_view kReplayUsage;
extern const std::string_view kRelayUsage;
// The lines every usage ends with: the exit statuses.
extern const std::string_view kExitStatusLines;
// The lines of the host run's options that the usages share.
extern const std::string_view kHostRunOptionLines;

// The drivers' log file a replay or a relay keeps in its output folder, without --verbose.
inline constexpr char kDriversLog[] = "drivers.log";

// A command line that is not one: the reason, printed with the usage.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The options of the host run (host_run.h), which the main job and its subcommands share.
struct HostRunOptions {
  HostRunOptions();  // the Corbel image built beside nphost

  std::filesystem::path corbel;
  std::filesystem::path gatrel;  // empty: the image built beside nphost (choose_gatrel_image, inputs.h)
  std::filesystem::path sandbox;
  bool component1 = false;
  std::filesystem::path moriad_state;  // empty: no Moriad device
  std::vector<std::filesystem::path> policy_files;
  std::filesystem::path processes;  // empty: none but the kernel's own
  std::string os_profile_source;    // a profile's name or file; empty: the default
  std::vector<std::filesystem::path> registry_files;
  std::filesystem::path events;  // empty: no events file (run_events.h)
  bool verbose = false;          // replay, relay: the drivers' log on the terminal, no log file
  std::filesystem::path log;     // the drivers' log file the run keeps; empty: the terminal
};

// When arguments[*at] is one of the host run's options (--corbel, --gatrel, --sandbox, --component1,
// --moriad-state, --policy, --processes, --os-profile, --events), takes it and its value into *options, leaves
// *at at the last word taken and answers true. UsageError for an option without its value.
bool take_host_run_option(const std::vector<std::string>& arguments, size_t* at, HostRunOptions* options);

// arguments[*at + 1], the value of the option at *at, leaving *at there; UsageError "<option> needs a
// value" when there is none.
std::string option_value(const std::vector<std::string>& arguments, size_t* at);

// The tour's (tour.h): a scenario's settings with the command line's on top.
struct Options : HostRunOptions {
  std::filesystem::path scenario;                                    // empty: none
  std::vector<std::pair<std::string, std::filesystem::path>> files;  // each stage's input, by stage name
  std::vector<std::pair<std::string, nlohmann::json>> queries;       // each query stage's, by stage name
  std::vector<std::string> only;                                     // empty: every stage

  // The stage's input; an empty path when none is given.
  std::filesystem::path file(const std::string& stage) const;
  // Gives the stage that input, in place of one given before.
  void set_file(const std::string& stage, const std::filesystem::path& file);
};

enum class Request { run, help, version, list };

// The replay's (docs/replay.md): the registry files come with --registry, since the words that are
// not options name the captures.
struct ReplayOptions : HostRunOptions {
  std::filesystem::path host;
  std::filesystem::path out{"."};
  replay::Chunking chunking;
  bool filter_lines = false;  // a line a frame of what the packet filter decided
  std::vector<std::filesystem::path> captures;
};

// The same for the replay's `arguments` (those after "replay"): help as soon as -h or --help comes,
// else a run. UsageError for an unknown option, an option without its value, a chunking that is not
// one, and no --host, no --registry or no capture.
Request parse_replay_options(const std::vector<std::string>& arguments, ReplayOptions* options);

// The relay's (docs/relay.md).
inline constexpr size_t kMostRelayConnections = 1'000'000;
inline constexpr size_t kMostRelayLimit = 4096;
struct RelayOptions : HostRunOptions {
  std::filesystem::path host;
  std::filesystem::path out;  // empty: no output capture
  size_t connections = 0;     // 0: until SIGINT or SIGTERM
  size_t limit = 64;          // connections open at once
  ULONG idle_ms = 300'000;
  bool single_bytes = false;
};

// The same for the relay's `arguments` (those after "relay"): help as soon as -h or --help comes,
// else a run. UsageError for an unknown option or any other word, an option without its value, a
// count or time that is not one, and no --host or no --registry.
Request parse_relay_options(const std::vector<std::string>& arguments, RelayOptions* options);

}  // namespace nphost
