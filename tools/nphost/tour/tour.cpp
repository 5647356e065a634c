// The tour. See tour.h and docs/nphost.md.

#include "tour/tour.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "adapters.h"
#include "auth_rules.h"
#include "base/sandbox.h"
#include "block_page.h"
#include "endpoint_sockets.h"
#include "frames.h"
#include "host/access_checks.h"
#include "host/connection_helper.h"
#include "host/host_nics.h"
#include "host/host_run.h"
#include "host/name_resolution.h"
#include "host/packet_library.h"
#include "ids_base.h"
#include "learning_round.h"
#include "live_reports.h"
#include "lives.h"
#include "local_addresses.h"
#include "nphost/preparation.h"
#include "output/report.h"
#include "packet_ids.h"
#include "peer_lists.h"
#include "policy.h"
#include "service/service_section.h"
#include "smb_locking.h"
#include "state_record.h"
#include "stream_signatures.h"
#include "translation.h"
#include "url_checks.h"

namespace nphost {

namespace {

// What a stage's reader gets: its input (given; a query stage's: the scenario), the options and the
// inputs read so far, and a query stage's query.
struct StageReading {
  // For a query stage check_inputs passes the scenario's path here, so a reader's InputError names
  // the scenario file; for a file stage it is the stage's own input.
  const std::filesystem::path& file;
  const Options& options;
  const platform::Registry& registry;
  // A pointer because readers fill it in; check_inputs hands every stage's reader the same Inputs,
  // so a reader may use what an earlier stage in kStages left there (frames reads the adapters).
  Inputs* inputs;
  // Set only for query stages; check_inputs builds the reading of a file stage with four fields
  // and leaves this null.
  const nlohmann::json* query = nullptr;
};

// What the sockets and adapters stages start with Corbel and finish with Gatrel.
struct TourState {
  // Built by the sockets stage's with_corbel runner, before Gatrel loads, and used by its
  // with_gatrel runner; stays empty when that stage does not run.
  std::optional<EndpointSockets> sockets;
  // Built by the adapters stage's before_gatrel runner from the adapters input; run_tour's
  // after_gatrel step resets both members.
  std::optional<HostNics> nics;
};

// What a stage's runner gets: its input (empty when none is given), the options, the inputs, the
// drivers.
struct StageRun {
  // Refers to a local of run_stages' loop, so a runner must not keep it past its call.
  const std::filesystem::path& file;
  const Options& options;
  const Inputs& inputs;
  const DriverImage& corbel;
  Component1* component1;     // null without --component1
  const HostSession* gatrel;  // null before Gatrel loads
  // One TourState per run_tour, shared by every stage and every round; this is how a with_corbel
  // or before_gatrel runner hands objects to a with_gatrel one.
  TourState& state;
};

// One stage: a row of the table. A stage with an input (a file, or a query the scenario gives) runs
// only when it is given, unless `always`; a stage without one runs always, or when `given` says
// what it works on is there. `needs` names "component1" or another stage whose input must be given
// too. Its runners run in three rounds: each stage's with_corbel in the table's order, then each
// before_gatrel, then each with_gatrel.
struct Stage {
  std::string_view name;
  std::string_view input;  // the input file's word in the usage ("<file>"); empty: the stage takes none
  bool query = false;      // its input is a query, given only in the scenario's "stages"
  std::string_view about;  // one sentence, for --list
  // Checked by parse_options only when the stage's own file is given: "component1" asks for
  // --component1, any other word asks for that stage to run with its input given.
  std::string_view needs;
  bool always = false;
  // When set it replaces the default test for a given file or query; only the service stage sets
  // it, running on --moriad-state rather than on an input of its own.
  bool (*given)(const Options&) = nullptr;
  void (*read)(const StageReading&) = nullptr;  // null: the input must only be readable
  // Each runner returns whether its step succeeded; a null runner makes the stage sit out that
  // round, with no header line printed for it.
  bool (*with_corbel)(StageRun&) = nullptr;
  bool (*before_gatrel)(StageRun&) = nullptr;
  bool (*with_gatrel)(StageRun&) = nullptr;
};

// The stages, in the order they run. docs/nphost.md tells what each prints.
const Stage kStages[] = {
    {.name = "service",
     .about = "Pellhaven started through the service manager with the Moriad state, STOP refused while "
              "protection is on and taken once \"StopAccept\" is set; its status records and log lines (runs "
              "with --moriad-state)",
     .given = [](const Options& options) { return !options.moriad_state.empty(); },
     .with_corbel =
         [](StageRun& run) { return run_service_section(run.options.moriad_state, platform::sandbox()->root()); }},
    {.name = "conversation",
     .input = "<file>",
     .about = "the active configuration's signature counts and IDS automata, and the stream search and the "
              "automaton over the conversation",
     .always = true,
     .with_corbel =
         [](StageRun& run) {
           // Both reports run even when the first fails, since &= does not short-circuit.
           bool ok = report(report_stream_signatures(run.corbel, run.file), "stream signatures");
           ok &= report(report_ids_base(run.corbel, run.file), "IDS base");
           return ok;
         }},
    {.name = "block-page",
     .query = true,
     .about = "the active configuration's block page rendered for the query's blocked URL",
     .read = [](const StageReading& r) { r.inputs->blocked_url = read_blocked_url_query(*r.query); },
     .with_corbel =
         [](StageRun& run) { return report(report_block_page(run.corbel, run.inputs.blocked_url), "block page"); }},
    {.name = "auth-rules",
     .query = true,
     .about = "the authentication answers for the query's address pairs and the server authentication policy",
     .read = [](const StageReading& r) { r.inputs->auth_pairs = read_auth_pairs_query(*r.query); },
     .with_corbel =
         [](StageRun& run) { return report(report_auth_rules(run.corbel, run.inputs.auth_pairs), "auth rules"); }},
    {.name = "translation",
     .query = true,
     .about = "the query's packet looked up in the translation rules",
     .read = [](const StageReading& r) { r.inputs->translation = read_translation_query(*r.query); },
     .with_corbel =
         [](StageRun& run) {
           return report(report_translation(run.corbel, run.inputs.translation), "translation lookup");
         }},
    {.name = "peer-lists",
     .query = true,
     .about = "the IP lists' and telemetry bases' answers for the query's peers and names",
     .read = [](const StageReading& r) { r.inputs->peer_lists = read_peer_lists_query(*r.query); },
     .with_corbel =
         [](StageRun& run) {
           return report(report_peer_lists(run.corbel, run.inputs.peer_lists), "IP lists and telemetry");
         }},
    {.name = "checks",
     .input = "<list>",
     .about = "users' tokens, security associations and access checks against the active configuration",
     .read = [](const StageReading& r) { read_named(r.file, read_access_check_list, &r.inputs->checks); },
     .with_corbel =
         [](StageRun& run) { return report(run_access_checks(run.corbel, run.inputs.checks), "access checks"); }},
    {.name = "urls",
     .input = "<list>",
     .about = "URLs checked against the URL lists",
     .with_corbel =
         [](StageRun& run) {
           // Null when the URL checks failed; the report line then names the list file instead of
           // the conclusion.
           const std::optional<std::string> concluded = report_url_checks(run.corbel, run.file);
           return report(concluded.has_value(), "URL checks: " + concluded.value_or(run.file.string()));
         }},
    {.name = "state-record",
     .about = "Corbel's state and statistics record, decoded",
     .always = true,
     .with_gatrel = [](StageRun& run) { return report(report_state_record(run.corbel), "state record"); }},
    {.name = "connection-helper",
     .about = "Gatrel's connection helper and its snapshot",
     .always = true,
     .with_gatrel = [](StageRun& run) { return report(report_connection_helper(run.corbel), "connection helper"); }},
    {.name = "packet-library",
     .about = "Gatrel's packet library asked through its control component: detection, tracked connections, adapters",
     .always = true,
     .with_gatrel = [](StageRun& run) { return report(report_packet_library(run.corbel), "packet library"); }},
    {.name = "adapters",
     .input = "<list>",
     .about = "WAN links and RAS lists registered, NICs added to the network stack, and Gatrel's adapters made of "
              "them as they change",
     .read = [](const StageReading& r) { read_named(r.file, read_adapters, &r.inputs->adapters); },
     .with_corbel =
         [](StageRun& run) { return report(run_adapters(run.corbel, run.inputs.adapters), "adapter connections"); },
     .before_gatrel =
         [](StageRun& run) {
           // Constructed here, before Gatrel loads, so the with_gatrel runner can dereference
           // nics; the frames stage has no runner of its own and is played through this object.
           run.state.nics.emplace(run.inputs.adapters);
           return true;
         },
     .with_gatrel =
         [](StageRun& run) {
           // Stays true when there are no frame steps, so the result then rests on the adapters
           // alone.
           bool frames = true;
           // Left empty when the frames input has no steps; otherwise while_gatrel_runs calls it,
           // and it sets `frames` by reference, which is why `frames` is read only after that call
           // returns.
           std::function<void()> play_frames;
           if (!run.inputs.frames.steps.empty()) {
             play_frames = [&] {
               std::printf("nphost: == frames\n");
               frames = report(run_frames(run.inputs.frames, *run.state.nics), "frames");
             };
           }
           // The two results are kept apart so a failed frames playback still fails the stage when
           // the adapters succeed.
           const bool adapters =
               report(run.state.nics->while_gatrel_runs(run.gatrel->gatrel, play_frames), "Gatrel's adapters");
           return adapters && frames;
         }},
    {.name = "frames",
     .input = "<file>",
     .about = "frame batches the adapters' NICs send and receive at the MAC-frame layers, each verdict printed "
              "(played inside the adapters stage)",
     .needs = "adapters",
     .read =
         [](const StageReading& r) {
           // Reader order matters here: read_frames takes the adapters already read, which holds
           // because check_inputs runs readers in kStages' order with adapters first, and
           // parse_options refuses a frames file unless adapters runs with its input.
           check_readable(r.file);
           r.inputs->frames = read_frames(r.file, r.inputs->adapters);
           // Uses the os_profile in inputs as it stands after check_host_run_inputs and the
           // readers before this one.
           check_frame_layers(r.file, r.inputs->os_profile, r.registry);
         }},
    {.name = "local-addresses",
     .input = "<list>",
     .about = "the host's addresses pushed, then addresses asked about",
     .read = [](const StageReading& r) { read_named(r.file, read_local_addresses, &r.inputs->local_addresses); },
     .with_corbel =
         [](StageRun& run) {
           return report(run_local_addresses(run.corbel, run.inputs.local_addresses), "local addresses");
         }},
    {.name = "names",
     .input = "<table>",
     .about = "component 1 answers name requests from the table; four resolutions printed",
     .needs = "component1",
     .read = [](const StageReading& r) { read_named(r.file, read_names, &r.inputs->names); },
     .with_corbel =
         [](StageRun& run) {
           // Without a component1 session the stage reports nothing and counts as succeeded;
           // parse_options already refuses a names file without --component1.
           return !run.component1 ||
                  report(run_name_resolutions(run.corbel, *run.component1, run.inputs.names), "name resolutions");
         }},
    {.name = "smb",
     .input = "<file>",
     .about = "SMB client locking steps played on the virtual clock, each decision printed",
     .needs = "component1",
     .read = [](const StageReading& r) { read_named(r.file, read_smb_steps, &r.inputs->smb_steps); },
     .with_corbel =
         [](StageRun& run) {
           // As for names: with no component1 session no steps are played, and the stage still
           // succeeds.
           return !run.component1 ||
                  report(run_smb_locking(run.corbel, *run.component1, run.inputs.smb_steps), "SMB client locking");
         }},
    {.name = "sockets",
     .input = "<file>",
     .about = "sockets bound before and after Gatrel loads, and their owners printed",
     .read = [](const StageReading& r) { read_named(r.file, read_sockets, &r.inputs->sockets); },
     .with_corbel =
         [](StageRun& run) {
           // Made in the Corbel round so the sockets it binds first are there before Gatrel loads;
           // the with_gatrel runner below works on the same object while Gatrel runs.
           run.state.sockets.emplace(run.inputs.sockets);
           return true;
         },
     .with_gatrel = [](StageRun& run) { return report(run.state.sockets->while_gatrel_runs(run.corbel), "sockets"); }},
    {.name = "lives",
     .input = "<file>",
     .about = "connection lives played through the filtering engine, then the learning-mode batch and the packet "
              "identifications",
     .read =
         [](const StageReading& r) {
           read_named(r.file, read_lives, &r.inputs->lives);
           // Checked while reading, before any driver loads, so a lives file that needs user-mode
           // answers fails preparation with one line rather than failing mid-run.
           if (r.inputs->lives.answered_by_user_mode() && !r.options.component1) {
             throw InputError(r.file, "user-mode answers need --component1");
           }
           // check_inputs also asks lives.inspected() when it chooses the Gatrel image.
           r.inputs->script_inspectors = r.inputs->lives.inspected();
         },
     .with_gatrel =
         [](StageRun& run) {
           // run.gatrel is never null here, because the with_gatrel round passes the session's
           // address.
           const LivesPeers peers{run.corbel, run.component1, run.gatrel->inspectors};
           bool done = report(run_lives(run.inputs.lives, peers), "connection lives");
           // The learning-mode batch runs only with component1; the packet identifications run
           // either way, and all three results are combined.
           if (run.component1) done &= report(run_learning_round(*run.component1), "learning mode");
           done &= report(report_packet_ids(run.corbel), "packet identifications");
           return done;
         }},
    {.name = "reports",
     .about = "Tallyrin's report of each component, the Rovan stand-in answering from the running drivers",
     .always = true,
     .with_gatrel =
         [](StageRun& run) {
           // A callable rather than a value, so each call reads the drivers' facts afresh.
           const auto facts = [&run] { return read_driver_facts(run.corbel); };
           return report(print_live_reports(facts, default_tallyrin_library()), "live reports");
         }},
};

// A linear search of the table by exact name; null for any other word, which callers turn into
// usage or scenario errors.
const Stage* stage_named(std::string_view name) {
  for (const Stage& stage : kStages) {
    if (stage.name == name) return &stage;
  }
  return nullptr;
}

// An empty --only list selects every stage.
bool selected(const Options& options, const Stage& stage) {
  return options.only.empty() || std::find(options.only.begin(), options.only.end(), stage.name) != options.only.end();
}

// The query the scenario gives the stage; null when it gives none.
const nlohmann::json* query_of(const Options& options, std::string_view stage) {
  for (const auto& [name, query] : options.queries) {
    if (name == stage) return &query;
  }
  return nullptr;
}

// Whether what the stage works on is given: its input file, its query, or what `given` asks for.
bool given(const Options& options, const Stage& stage) {
  // A stage with no input or query of its own and no `given` (such as state-record) is never
  // "given"; it runs only through `always`.
  if (stage.given != nullptr) return stage.given(options);
  // Example: "lives" is given when options.file("lives") is non-empty; "block-page" is given when
  // the scenario's "stages" held a "block-page" entry.
  return stage.query ? query_of(options, stage.name) != nullptr : !options.file(std::string(stage.name)).empty();
}

// Whether the stage runs: selected, and always or with what it works on given.
bool runs(const Options& options, const Stage& stage) {
  // Example: with --only urls, "frames" is not selected and does not run even with its file given;
  // "reports" runs whenever it is selected.
  return selected(options, stage) && (stage.always || given(options, stage));
}

// The scenario's settings (docs/nphost.md, "Scenarios"), its paths taken from its folder.
void read_scenario(const std::filesystem::path& file, Options* options) {
  // Checked first so a missing scenario gives the one-line "no such file" refusal rather than a
  // JSON fault.
  check_readable(file);
  std::ifstream in(file, std::ios::binary);
  nlohmann::json scenario;
  try {
    scenario = nlohmann::json::parse(in);
  } catch (const nlohmann::json::parse_error& error) {
    // The parse fault is re-thrown as an InputError naming the scenario, so prepare turns it into
    // one line.
    throw InputError(file, "malformed JSON: " + sd87c::json_parse_fault(error));
  }
  if (!scenario.is_object()) throw InputError(file, "not a JSON object");
  // Relative paths inside the scenario are taken from its own folder, not from the working
  // directory.
  const std::filesystem::path folder = file.parent_path();
  const auto path_of = [&](const std::string& key, const nlohmann::json& value) {
    if (!value.is_string()) throw InputError(file, "\"" + key + "\" is not a file name");
    // Example: in folder "ex/scenarios" the value "../registry/base.reg" gives
    // "ex/registry/base.reg"; an absolute value replaces the folder and is kept as it is.
    return (folder / value.get<std::string>()).lexically_normal();
  };
  const auto paths_of = [&](const std::string& key, const nlohmann::json& value) {
    if (!value.is_array()) throw InputError(file, "\"" + key + "\" is not a list of file names");
    std::vector<std::filesystem::path> paths;
    for (const nlohmann::json& item : value) paths.push_back(path_of(key, item));
    return paths;
  };
  // Every key is checked; any key not named below refuses the whole scenario.
  for (const auto& [key, value] : scenario.items()) {
    if (key == "about") {
      continue;
    } else if (key == "registry") {
      // The scenario's lists replace what options held; add_command_line appends the command
      // line's afterwards.
      options->registry_files = paths_of(key, value);
    } else if (key == "policies") {
      options->policy_files = paths_of(key, value);
    } else if (key == "component1") {
      if (!value.is_boolean()) throw InputError(file, "\"component1\" is not true or false");
      options->component1 = value.get<bool>();
    } else if (key == "moriad-state") {
      options->moriad_state = path_of(key, value);
    } else if (key == "processes") {
      options->processes = path_of(key, value);
    } else if (key == "os-profile") {
      if (!value.is_string()) throw InputError(file, "\"os-profile\" is not a name");
      const std::string name = value.get<std::string>();
      // A name the OS profile table knows is kept as a name; anything else is taken as a file
      // beside the scenario.
      options->os_profile_source =
          wfp::control::named_os_profile(name) ? name : (folder / name).lexically_normal().string();
    } else if (key == "stages") {
      if (!value.is_object()) throw InputError(file, "\"stages\" is not an object");
      for (const auto& [name, input] : value.items()) {
        const Stage* stage = stage_named(name);
        // A query stage takes any JSON value here; its reader checks the shape later in
        // check_inputs, where faults are prefixed with the stage's name.
        if (stage != nullptr && stage->query) {
          options->queries.emplace_back(name, input);
          continue;
        }
        // An unknown name and a stage without an input get the same refusal, so "lifes" and
        // "state-record" read alike.
        if (stage == nullptr || stage->input.empty()) {
          throw InputError(file, "\"stages\": no stage \"" + name + "\" takes an input (nphost tour --list)");
        }
        options->set_file(name, path_of(name, input));
      }
    } else {
      throw InputError(file, "unknown key \"" + key + "\"");
    }
  }
}

// The command line's settings on top of the scenario's: its registry files and policies after the
// scenario's, the others in place of the scenario's.
void add_command_line(const Options& given, Options* options) {
  // A default-constructed HostRunOptions tells which corbel value means "not given", so a
  // command-line corbel equal to the default leaves the scenario's in place.
  const HostRunOptions defaults;
  if (given.corbel != defaults.corbel) options->corbel = given.corbel;
  if (!given.gatrel.empty()) options->gatrel = given.gatrel;
  if (!given.sandbox.empty()) options->sandbox = given.sandbox;
  // With |= the command line can turn component1 on but cannot turn a scenario's true off.
  options->component1 |= given.component1;
  if (!given.moriad_state.empty()) options->moriad_state = given.moriad_state;
  // Example: scenario policies [base.json] plus --policy frames.json gives [base.json,
  // frames.json].
  options->policy_files.insert(options->policy_files.end(), given.policy_files.begin(), given.policy_files.end());
  if (!given.processes.empty()) options->processes = given.processes;
  if (!given.os_profile_source.empty()) options->os_profile_source = given.os_profile_source;
  options->registry_files.insert(options->registry_files.end(), given.registry_files.begin(),
                                 given.registry_files.end());
  // The scenario has no keys for events or --only, so these come from the command line alone.
  options->events = given.events;
  // Each stage file from the command line replaces the scenario's for that stage; the other stages
  // keep theirs.
  for (const auto& [name, file] : given.files) options->set_file(name, file);
  options->only = given.only;
}

}  // namespace

std::string tour_usage() {
  std::string usage =
      "usage: nphost tour [<scenario.json>] [--list] [--only <stage>...] [options] [<registry file>...]\n"
      "  <scenario.json>         the scenario: registry files, policies and each stage's input\n"
      "                          (examples/scenarios/, docs/nphost.md); the options below add to it\n"
      "  <registry file>         loaded into the registry in order before the kernel starts (at least one,\n"
      "                          the scenario's or the command line's)\n"
      "  --list                  names each stage with one sentence\n"
      "  --only <stage>...       runs only the stages named (the words up to the next option)\n";
  usage += kHostRunOptionLines;
  usage +=
      "  --gatrel <file>         the Gatrel image to load after Corbel (default: the one built beside nphost,\n"
      "                          its hosted image when the lives script an inspector or adapters are given)\n";
  // Stages whose input is a query have no input word and so get no option line; their input can
  // come only from a scenario.
  for (const Stage& stage : kStages) {
    if (stage.input.empty()) continue;
    std::string option = "  --" + std::string(stage.name) + " " + std::string(stage.input);
    option.resize(std::max<size_t>(option.size() + 1, 26), ' ');
    usage += option + "the " + std::string(stage.name) + " stage's input";
    if (!stage.needs.empty()) usage += " (needs --" + std::string(stage.needs) + ")";
    usage += "\n";
  }
  usage +=
      "  -h, --help              prints this text\n"
      "  --version               prints the version\n";
  usage += kExitStatusLines;
  return usage;
}

std::string stage_list() {
  std::string list;
  for (const Stage& stage : kStages) {
    std::string line = std::string(stage.name);
    // Pads each name to 18 characters with at least one space, so each name always ends at its
    // line's first space.
    line.resize(std::max<size_t>(line.size() + 1, 18), ' ');
    list += line + std::string(stage.about);
    if (!stage.input.empty()) list += " (input: --" + std::string(stage.name) + " " + std::string(stage.input) + ")";
    if (stage.query) list += " (query: the scenario's \"stages\")";
    list += "\n";
  }
  return list;
}

namespace {

// Whether the word is a file's name rather than a stage's: it names no stage, and holds the '/' of
// a path or the '.' of an extension (which no stage's name does) or names a file that is there.
bool names_a_file(const std::string& word) {
  // The error_code form of exists reports a failure through `ignored` instead of throwing, and a
  // failure reads as "not there".
  std::error_code ignored;
  return stage_named(word) == nullptr &&
         (word.find_first_of("/.") != std::string::npos || std::filesystem::exists(word, ignored));
}

}  // namespace

Request parse_options(const std::vector<std::string>& arguments, Options* options) {
  // Command-line settings are gathered apart here and laid over the scenario's only after the
  // scenario is read.
  Options given;
  bool taking_only = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // These three return at the first of them and ignore the words after it; a bad word before it
    // has already thrown.
    if (argument == "-h" || argument == "--help") return Request::help;
    if (argument == "--version") return Request::version;
    if (argument == "--list") return Request::list;
    // --only's stages end at the next option, or at a file after them (the scenario or a
    // registry file).
    if (argument.starts_with("-") || (taking_only && arguments[i - 1] != "--only" && names_a_file(argument)))
      taking_only = false;
    if (argument == "--only") {
      taking_only = true;
      // --only followed by nothing or by an option is refused, so the list is never empty.
      if (i + 1 >= arguments.size() || arguments[i + 1].starts_with("-")) throw UsageError("--only needs a stage");
    } else if (taking_only) {
      if (stage_named(argument) == nullptr) throw UsageError("no stage " + argument + " (nphost tour --list)");
      given.only.push_back(argument);
    } else if (take_host_run_option(arguments, &i, &given)) {
      continue;
    } else if (argument.starts_with("--") && stage_named(argument.substr(2)) != nullptr &&
               !stage_named(argument.substr(2))->input.empty()) {
      given.set_file(argument.substr(2), option_value(arguments, &i));
    } else if (argument.starts_with("-")) {
      throw UsageError("unknown option " + argument);
    } else if (std::filesystem::path(argument).extension() == ".json" && given.scenario.empty()) {
      given.scenario = argument;
    } else {
      given.registry_files.emplace_back(argument);
    }
  }
  if (!given.scenario.empty()) {
    options->scenario = given.scenario;
    // The scenario is read into options before add_command_line runs, so the command line's
    // settings land on top of it.
    read_scenario(given.scenario, options);
  }
  add_command_line(given, options);
  // Counted after the merge, so the registry files may come from the scenario, the command line or
  // both.
  if (options->registry_files.empty()) throw UsageError("no registry file");
  for (const Stage& stage : kStages) {
    // Only stages that run and were given a file of their own are checked; a stage with no needs
    // or no file passes.
    if (!runs(*options, stage) || stage.needs.empty() || options->file(std::string(stage.name)).empty()) continue;
    // A needed stage must run with its input given, not merely run through `always`. Example: a
    // frames file without an adapters input is refused with "--frames needs --adapters".
    const bool needed = stage.needs == "component1"
                            ? options->component1
                            : runs(*options, *stage_named(stage.needs)) && !stage_named(stage.needs)->always;
    if (!needed) throw UsageError("--" + std::string(stage.name) + " needs --" + std::string(stage.needs));
  }
  return Request::run;
}

void check_inputs(const Options& options, platform::Registry& registry, Inputs* inputs) {
  // Host-run inputs are read first, so stage readers may rely on what this step put into inputs.
  check_host_run_inputs(options, registry, inputs);
  for (const Stage& stage : kStages) {
    if (!runs(options, stage)) continue;
    // A query stage runs only when the scenario gives its query, so here query is non-null and the
    // stage's reader is called with it.
    if (const nlohmann::json* query = stage.query ? query_of(options, stage.name) : nullptr) {
      try {
        stage.read({options.scenario, options, registry, inputs, query});
      } catch (const std::invalid_argument& fault) {
        // Readers signal a bad query with std::invalid_argument; it is rewrapped to name the
        // scenario and the stage, e.g. "\"stages\": \"block-page\": no \"path\"".
        throw InputError(options.scenario, "\"stages\": \"" + std::string(stage.name) + "\": " + fault.what());
      }
      continue;
    }
    const std::filesystem::path file = options.file(std::string(stage.name));
    // Stages that run through `always` without a file have nothing to read.
    if (file.empty()) continue;
    if (stage.read != nullptr) {
      stage.read({file, options, registry, inputs});
    } else {
      // A stage without a reader reads its file itself at run time, so only readability is checked
      // now.
      check_readable(file);
    }
  }
  const bool adapters = runs(options, *stage_named("adapters"));
  // A different Gatrel image is chosen when the lives script an inspector or the adapters stage
  // runs, as the usage text for --gatrel says.
  choose_gatrel_image(options, inputs->lives.inspected() || adapters, inputs);
}

Preparation prepare(const std::vector<std::string>& arguments, platform::Registry& registry) {
  Preparation prepared;
  // Whatever the lambda throws becomes the refusal text; as the tests expect, a usage error is
  // followed by the usage text and an input error is a single line.
  prepared.refusal = refusal_of(tour_usage(), [&] {
    prepared.request = parse_options(arguments, &prepared.options);
    // Inputs are checked only for a run request; help, version and list need none.
    if (prepared.request == Request::run) check_inputs(prepared.options, registry, &prepared.inputs);
  });
  return prepared;
}

bool run_tour(const Options& options, const Inputs& inputs) {
  TourState state;
  // Each stage that runs, its header line first; `part` picks its runner.
  const auto run_stages = [&](bool (*Stage::*part)(StageRun&), const DriverImage& corbel, Component1* component1,
                              const HostSession* gatrel, const char* when) {
    // Every stage's runner in the round is called even after one fails; the round fails if any
    // did.
    bool ok = true;
    for (const Stage& stage : kStages) {
      // Stages without a runner for this round, or that do not run, print no header.
      if (stage.*part == nullptr || !runs(options, stage)) continue;
      // A string_view need not be null-terminated, hence the precision form; `when` tags the
      // round, e.g. "nphost: == lives, with Gatrel".
      std::printf("nphost: == %.*s%s\n", static_cast<int>(stage.name.size()), stage.name.data(), when);
      const std::filesystem::path file = options.file(std::string(stage.name));
      StageRun run{file, options, inputs, corbel, component1, gatrel, state};
      ok &= (stage.*part)(run);
    }
    return ok;
  };
  HostWork work;
  work.with_corbel = [&](const CorbelSession& session) {
    // Both Corbel-side rounds run in the same Corbel session and in this order, so a before_gatrel
    // runner sees what the with_corbel runners built.
    bool ok = run_stages(&Stage::with_corbel, session.corbel, session.component1, nullptr, "");
    ok &= run_stages(&Stage::before_gatrel, session.corbel, session.component1, nullptr, ", before Gatrel loads");
    return ok;
  };
  work.with_gatrel = [&](HostSession& session) {
    // Only this round passes the session's address, so gatrel is non-null only for with_gatrel
    // runners.
    return run_stages(&Stage::with_gatrel, session.corbel, session.component1, &session, ", with Gatrel");
  };
  work.after_gatrel = [&] {
    // Drops the adapters' NICs and the sockets at run_host's after_gatrel step, not later when
    // run_tour returns.
    state.nics.reset();
    state.sockets.reset();
  };
  return run_host(options, inputs, work);
}

}  // namespace nphost
