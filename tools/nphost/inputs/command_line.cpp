/*
 * Holds nphost's usage texts and parses the replay and relay command lines into their option
 * structs. Both parsers walk the arguments with one index, which option_value advances past each
 * value. The host run's options go to take_host_run_option, and those shared by subcommands that
 * read a host description go to take_described_host_option. Each remaining argument is a
 * subcommand option, a capture (replay only) or a UsageError. After the loop each parser requires
 * --host and --registry, then decides where the drivers' log goes.
 */
#include "inputs/command_line.h"

#include <charconv>
#include <optional>

#include "inputs/line_words.h"

namespace nphost {

// The lines of the host run's options that the usages give alike.
#define NPHOST_CORBEL_LINE "  --corbel <file>         the Corbel image to load (default: the one built beside nphost)\n"
// String-literal concatenation lets both usages and kHostRunOptionLines share these lines; the
// macros are undefined after the usages so they reach nothing later in the file.
#define NPHOST_HOST_RUN_LINES                                                                                \
  "  --sandbox <dir>         the folder Windows paths land in (default: a temporary one, removed at exit)\n" \
  "  --component1            installs the message server's double and prints each message Corbel sends\n"    \
  "  --moriad-state <file>   the Moriad double answers Corbel from this state file (see moriadctl)\n"        \
  "  --policy <file>         a policy (JSON, compiled as sd87c does, or sd87c's registry file), published\n" \
  "                          once Corbel runs; repeatable\n"                                                 \
  "  --processes <list>      processes started before and after Corbel (examples/processes/base.txt)\n"      \
  "  --os-profile <name|file> the system the filtering engine plays: 10.0.19045 (default), 6.1.7601,\n"      \
  "                          6.0.6002, or a profile file\n"                                                  \
  "  --events <file>         every verdict, user-mode message and answer, audit line and summary row\n"      \
  "                          written to this file, one JSON object a line (docs/nphost.md)\n"
#define NPHOST_HELP_LINE "  -h, --help              prints this text\n"
#define NPHOST_EXIT_LINES \
  "exit status: 0 done; 1 the run failed or left something behind; 2 a bad command line or input\n"
// `where` must be a string literal; it is spliced into the line as the log's place without
// --verbose.
#define NPHOST_VERBOSE_LINE(where) "  --verbose               the drivers' log on the terminal, not in " where "\n"

const std::string_view kOverview =
    "usage: nphost <command> [options]   (nphost <command> --help: the command's usage)\n"
    "  tour [<scenario.json>]  runs a scenario's stages on the drivers, each printing what it sees\n"
    "  replay                  replays recorded captures through the drivers on a described host\n"
    "  relay                   relays real loopback clients to real loopback servers through the drivers\n"
    "  -h, --help              prints this text\n"
    "  --version               prints the version\n" NPHOST_EXIT_LINES;

// Built from the same macros, so these strings match the lines in the usages.
const std::string_view kExitStatusLines = NPHOST_EXIT_LINES;
const std::string_view kHostRunOptionLines = NPHOST_CORBEL_LINE NPHOST_HOST_RUN_LINES;

const std::string_view kReplayUsage =
    "usage: nphost replay --host <file> [--out <folder>] [--chunking captured|random:<seed>|bytes]\n"
    "                     [--filter-lines] [--verbose] [--events <file>] [--corbel <file>] [--gatrel <file>]\n"
    "                     [--sandbox <dir>] [--component1] [--moriad-state <file>] [--policy <file>]... [--processes <list>]\n"
    "                     [--os-profile <name|file>] --registry <file>... <capture>...\n"
    "  <capture>               a pcap or pcapng capture (Ethernet, Linux cooked, raw IP), replayed in turn\n"
    "                          on the same host (at least one)\n"
    "  --host <file>           the protected host's description (docs/replay.md, examples/hosts/base.txt)\n"
    "  --out <folder>          where NAME.stack.pcap, NAME.wire.pcap and drivers.log go, NAME the capture's\n"
    "                          file name without its extension (default: the current folder; made when missing)\n"
    "  --chunking <how>        how each direction's bytes reach the stream layer: captured (as the segments\n"
    "                          came, the default), random:<seed> (pieces of sizes drawn from the seed) or\n"
    "                          bytes (one byte at a time)\n"
    "  --filter-lines          a line a frame: what the packet filter of Gatrel's hosted image decided\n"
    NPHOST_VERBOSE_LINE("<out>/drivers.log")
    "  --registry <file>       loaded into the registry in order before the kernel starts (at least one);\n"
    "                          repeatable\n" NPHOST_CORBEL_LINE
    "  --gatrel <file>         the Gatrel image to load after Corbel (default: its hosted image built beside\n"
    "                          nphost)\n" NPHOST_HOST_RUN_LINES NPHOST_HELP_LINE NPHOST_EXIT_LINES;

const std::string_view kRelayUsage =
    "usage: nphost relay --host <file> [--out <folder>] [--connections <n>] [--limit <n>] [--idle <n>ms|<n>s]\n"
    "                    [--single-bytes] [--verbose] [--events <file>] [--corbel <file>] [--gatrel <file>]\n"
    "                    [--sandbox <dir>] [--component1] [--moriad-state <file>] [--policy <file>]...\n"
    "                    [--processes <list>] [--os-profile <name|file>] --registry <file>...\n"
    "  --host <file>           the protected host's description with its relay lines (docs/relay.md)\n"
    "  --out <folder>          where relay.stack.pcap and relay.wire.pcap go, the connections rebuilt as\n"
    "                          the replay writes them, and drivers.log (default: no output, the drivers' log\n"
    "                          on the terminal; made when missing)\n"
    "  --connections <n>       ends once n connections have closed (default: at SIGINT or SIGTERM)\n"
    "  --limit <n>             connections open at once; a client beyond them is reset (default 64)\n"
    "  --idle <n>ms|<n>s       a connection silent that long is reset (default 300s)\n"
    "  --single-bytes          what is read enters the stream layer one byte at a time\n" NPHOST_VERBOSE_LINE(
        "<out>/drivers.log")
    "  --registry <file>       loaded into the registry in order before the kernel starts (at least one);\n"
    "                          repeatable\n" NPHOST_CORBEL_LINE
    "  --gatrel <file>         the Gatrel image to load after Corbel (default: its hosted image built beside\n"
    "                          nphost)\n" NPHOST_HOST_RUN_LINES NPHOST_HELP_LINE NPHOST_EXIT_LINES;

#undef NPHOST_CORBEL_LINE
#undef NPHOST_HOST_RUN_LINES
#undef NPHOST_HELP_LINE
#undef NPHOST_EXIT_LINES
#undef NPHOST_VERBOSE_LINE

// The Corbel image defaults to the path the build defines.
HostRunOptions::HostRunOptions() : corbel(NPHOST_CORBEL_PATH) {}

std::string option_value(const std::vector<std::string>& arguments, size_t* at) {
  // With no argument after the option, e.g. a trailing "--out", the UsageError names the option
  // alone.
  if (*at + 1 >= arguments.size()) throw UsageError(arguments[*at] + " needs a value");
  // Moves *at onto the value, so the caller's loop increment then steps past it.
  return arguments[++*at];
}

bool take_host_run_option(const std::vector<std::string>& arguments, size_t* at, HostRunOptions* options) {
  const std::string& argument = arguments[*at];
  // Calling value() advances *at; flags such as --component1 never call it.
  auto value = [&] { return option_value(arguments, at); };
  if (argument == "--corbel") {
    options->corbel = value();
  } else if (argument == "--gatrel") {
    options->gatrel = value();
  } else if (argument == "--sandbox") {
    options->sandbox = value();
  } else if (argument == "--moriad-state") {
    options->moriad_state = value();
  } else if (argument == "--policy") {
    // --policy appends, so it may repeat; the other value options keep the last value given.
    options->policy_files.emplace_back(value());
  } else if (argument == "--processes") {
    options->processes = value();
  } else if (argument == "--os-profile") {
    options->os_profile_source = value();
  } else if (argument == "--component1") {
    options->component1 = true;
  } else if (argument == "--events") {
    options->events = value();
  } else {
    // An argument not among these returns false with *at untouched, for the caller to try its own
    // options.
    return false;
  }
  return true;
}

std::filesystem::path Options::file(const std::string& stage) const {
  // Linear search over the stage and path pairs; a stage never set gives an empty path.
  for (const auto& [name, path] : files) {
    if (name == stage) return path;
  }
  return {};
}

void Options::set_file(const std::string& stage, const std::filesystem::path& path) {
  // An existing stage has its path replaced, otherwise a pair is appended, so set_file never adds
  // a second pair for one stage.
  for (auto& [name, given] : files) {
    if (name == stage) {
      given = path;
      return;
    }
  }
  files.emplace_back(stage, path);
}

namespace {

// The options of a subcommand that reads a host description, besides the host run's: --host,
// --out and --registry (its registry files, since its other words are not).
bool take_described_host_option(const std::vector<std::string>& arguments, size_t* at, HostRunOptions* options,
                                std::filesystem::path* host, std::filesystem::path* out) {
  const std::string& argument = arguments[*at];
  // The host run's options are tried first; the described-host ones are checked only when none of
  // those matches.
  if (take_host_run_option(arguments, at, options)) return true;
  if (argument == "--host") {
    // A second --host is refused, while a repeated --out keeps the last.
    if (!host->empty()) throw UsageError("--host given twice (one host a run)");
    *host = option_value(arguments, at);
  } else if (argument == "--out") {
    *out = option_value(arguments, at);
  } else if (argument == "--registry") {
    // Registry files are kept in command-line order, which is the order check_host_run_inputs
    // loads them in.
    options->registry_files.emplace_back(option_value(arguments, at));
  } else if (argument == "--verbose") {
    options->verbose = true;
  } else {
    return false;
  }
  return true;
}

void require_described_host(const HostRunOptions& options, const std::filesystem::path& host) {
  // Checked after the whole command line is parsed, so the options may come in any order.
  if (host.empty()) throw UsageError("no host description (--host)");
  if (options.registry_files.empty()) throw UsageError("no registry file (--registry)");
}

}  // namespace

Request parse_replay_options(const std::vector<std::string>& arguments, ReplayOptions* options) {
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // The lambda captures i by reference, so value() moves the loop's own index.
    auto value = [&] { return option_value(arguments, &i); };
    if (argument == "-h" || argument == "--help") {
      // Help is answered as soon as it is seen: arguments before it are still parsed and may
      // throw, those after it are not looked at.
      return Request::help;
    } else if (take_described_host_option(arguments, &i, options, &options->host, &options->out)) {
      continue;
    } else if (argument == "--chunking") {
      std::string fault;
      const std::optional<replay::Chunking> chunking = replay::parse_chunking(value(), &fault);
      // parse_chunking's fault text gets a "--" prefix to form the message.
      if (!chunking) throw UsageError("--" + fault);
      options->chunking = *chunking;
    } else if (argument == "--filter-lines") {
      options->filter_lines = true;
    } else if (argument.starts_with("-")) {
      throw UsageError("unknown option " + argument);
    } else {
      options->captures.emplace_back(argument);
    }
  }
  require_described_host(*options, options->host);
  if (options->captures.empty()) throw UsageError("no capture");
  // Without --verbose the log goes in the out folder; with no --out, an empty path joined with the
  // name is just the name, so the log lands in the current folder.
  if (!options->verbose) options->log = options->out / kDriversLog;
  return Request::run;
}

namespace {

// A count from 1 to `most`, the option's value; UsageError else.
size_t count_of(const std::string& option, const std::string& text, size_t most) {
  size_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Refuses empty text, non-digits, trailing characters, overflow, 0 and values above `most`:
  // "12x" stops at "x" and "-3" has no leading digit, so both are refused.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == 0 || value > most) {
    throw UsageError(option + " takes a count from 1 to " + std::to_string(most) + ", not \"" + text + "\"");
  }
  return value;
}

}  // namespace

Request parse_relay_options(const std::vector<std::string>& arguments, RelayOptions* options) {
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    auto value = [&] { return option_value(arguments, &i); };
    if (argument == "-h" || argument == "--help") {
      return Request::help;
    } else if (take_described_host_option(arguments, &i, options, &options->host, &options->out)) {
      continue;
    } else if (argument == "--connections") {
      options->connections = count_of(argument, value(), kMostRelayConnections);
    } else if (argument == "--limit") {
      options->limit = count_of(argument, value(), kMostRelayLimit);
    } else if (argument == "--idle") {
      const std::string text = value();
      // A text that time_ms refuses, or a zero duration, is a UsageError.
      const std::optional<ULONG> idle = time_ms(text);
      if (!idle || *idle == 0)
        throw UsageError("--idle takes <n>ms or <n>s, more than 0, at most 3600s, not \"" + text + "\"");
      options->idle_ms = *idle;
    } else if (argument == "--single-bytes") {
      options->single_bytes = true;
    } else if (argument.starts_with("-")) {
      throw UsageError("unknown option " + argument);
    } else {
      // The relay takes no positional arguments at all.
      throw UsageError("the relay takes no " + argument + ": its inputs are options");
    }
  }
  require_described_host(*options, options->host);
  // The log is set only when --out is given and --verbose is not; otherwise options->log keeps its
  // value.
  if (!options->verbose && !options->out.empty()) options->log = options->out / kDriversLog;
  return Request::run;
}

}  // namespace nphost
