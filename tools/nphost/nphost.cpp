// nphost: runs the drivers on the stand-in kernel, as the system would.
//
//   nphost [--corbel <file>] [--gatrel <file>] [--sandbox <dir>] [--component1] [--moriad-state <file>]
//          [--policy <file>]... [--processes <list>] [--conversation <file>] [--checks <list>]
//          [--urls <list>] [--lives <file>] [--os-profile <name|file>] [--sockets <file>]
//          [--adapters <list>] [--frames <file>] [--local-addresses <list>] [--names <table>] [--smb <file>]
//          <registry file>...
//   nphost replay --host <file> [--out <folder>] [--chunking captured|random:<seed>|bytes] [host run options]
//          --registry <file>... <capture>...
//   nphost relay --host <file> [--out <folder>] [--connections <n>] [--limit <n>] [--idle <time>]
//          [--single-bytes] [host run options] --registry <file>...
//
// The main job, the replay and the relay share the host run (host_run.h); the replay
// (docs/replay.md) replays the captures on the host its description makes, with Corbel and Gatrel
// running; the relay (docs/relay.md) relays real loopback clients to real loopback servers
// through them.
// Every input is checked before the kernel starts (exit code 2, one line naming the file and the
// fault; a command line that is not one prints the usage too). Then it starts the kernel on the wall clock with the
// registry files loaded in order, loads Corbel and initializes it with its service key, prints every line the drivers
// log, unloads, and exits non-zero when a step failed or anything was left behind (threads, timers, handles, pool).
// With --component1 the Quillon double registers as component 1 once Corbel has started and
// prints each message Corbel sends to user mode; it unregisters before Corbel stops.
// With --moriad-state the Moriad double answers Corbel from that state file (see moriadctl);
// without it there is no Moriad device, and Corbel's unload gate opens at start. Once Corbel has
// started, its internal state is refreshed, so the "TraceMask" values apply from then on.
// With --policy the policy's registry file (made by sd87c) is written into the registry once
// Corbel runs, and Corbel is asked to reload, as the product's user-mode service does.
// With --processes the list's processes (see examples/processes/base.txt) start before Corbel or
// once it runs, those marked so stop while it runs, and then the logon sessions marked so end;
// with --component1 the process monitor is first asked to send the records of the processes it
// found at start, each record and terminal-session change that reaches component 1 is printed
// decoded, and afterwards the terminal sessions Corbel knows are listed with their states.
// Once the policies are in, the signature counts of the active configuration are printed and,
// with --conversation, the stream search runs over that conversation, printing every match. Then
// the IDS base's automaton of each direction kind is shown, and with --conversation the automaton of
// direction kind 0 runs over the conversation's first request, printing each candidate signature.
// The active configuration's block page is rendered for an example blocked URL, piece by piece.
// The authentication check answers for a few example address pairs, the first bytes of the
// current server authentication policy are printed, and one example packet is looked up in the
// translation rules. The IP lists' and the telemetry bases' answers for a few example peers and
// names are printed.
// With --checks the list's users get access tokens, the host-authentication double pushes the
// list's security associations (printed as Corbel holds them, newest first; cleared afterwards)
// and its access checks run against the active configuration, each answer printed (see
// examples/checks/base.txt). With --urls each URL of the
// list is checked against the active configuration's URL lists, each answer printed (see
// examples/urls/base.txt). With --adapters the host-authentication double pushes the list's first
// RAS list and registers its WAN links, every WAN record is printed (GUID, names, status, whether
// the adapter lists exclude it), the second RAS list is pushed and the WAN links' new names printed;
// the list's LAN NICs are added to the network stack, and once Gatrel runs the adapters its adapter
// monitor made of them are printed (host_nics.h), again after each of the list's changes (see
// examples/adapters/base.txt). With --frames (and --adapters), once those adapters are printed and
// before the list's changes, the file's frame batches play on the list's NICs at the MAC-frame
// layers, the injections Gatrel's callouts make classified again, each batch printed with its
// verdict and its NICs' records (frames.h, examples/frames/base.txt). With --local-addresses the
// host-authentication double pushes the list's local addresses and each address it asks about is
// printed with what
// AddrInfo_IsLocalAddress_NA answers, without and with the loopback flag (see
// examples/addresses/base.txt). With --names (and --component1) component 1 answers name requests
// from the table, and a literal, the table's first name twice (the second time from Corbel's cache)
// and an unknown name are resolved, each printed (see examples/names/base.txt). With --smb (and
// --component1) the file's SMB client locking steps play on the virtual clock, the outside
// file-system filter's double asking Corbel about sessions' accesses and component 1 answering its
// lock intentions as the file says, each decision printed (see examples/smb/base.txt).
// The filtering engine runs from the kernel's start; after Corbel, Gatrel is loaded, the engine's
// objects are printed, Corbel's state and statistics record is printed decoded, with --lives the
// connection lives play, with --component1 the learning-mode messages they reported are sent to
// component 1 in one batch (it subscribes to them only now, and one period of Corbel's sender
// passes in virtual time), then (when the active features ask for them) one address pair's
// outbound packet identifications are recorded in its association and looked up, the engine
// restarts and the objects are printed again, and Gatrel is unloaded (opening Corbel's unload gate first when
// Moriad keeps it closed). Anything left in the engine fails the run. Gatrel's virtual-connection
// manager decides the lives' connections by the active policy; with --component1 component 1
// replies to its notices as each life says and the lives print the notices it got, and a life may
// push its pair's security association (user-mode lines need --component1). When the lives script
// stream inspectors, Gatrel's hosted image is loaded (unless --gatrel names one), whose inspectors
// nphost scripts life by life. With --sockets the file's processes bind sockets through the host
// simulator before Gatrel loads and once it runs, and each socket's owner is printed as the
// connection helper answers for its address, before and after the file's processes end and after
// every socket closed.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access_checks.h"
#include "adapters.h"
#include "audit_file.h"
#include "auth_rules.h"
#include "base/registry.h"
#include "block_page.h"
#include "connection_helper.h"
#include "endpoint_sockets.h"
#include "frames.h"
#include "host_nics.h"
#include "host_run.h"
#include "ids_base.h"
#include "learning_round.h"
#include "lives.h"
#include "local_addresses.h"
#include "name_resolution.h"
#include "packet_ids.h"
#include "peer_lists.h"
#include "preparation.h"
#include "relay/relay_driver.h"
#include "replay/replay_driver.h"
#include "report.h"
#include "smb_locking.h"
#include "state_record.h"
#include "stream_signatures.h"
#include "translation.h"
#include "url_checks.h"

namespace {

using nphost::Inputs;
using nphost::Options;
using nphost::report;

// Exit codes: 0 done; 1 a step failed once the kernel ran; 2 the command line or an input is refused,
// before the kernel starts.
constexpr int kFailed = 1;
constexpr int kRefused = 2;

// The main job's work in the host run: with Corbel, the stream signatures, the IDS base and the
// other answers of the active configuration, then the command line's lists; with Gatrel, the state
// record, the adapters and frames, the sockets and the lives.
bool run(const Options& options, const Inputs& inputs) {
  std::optional<nphost::EndpointSockets> sockets;
  std::optional<nphost::HostNics> nics;
  nphost::HostWork work;
  work.with_corbel = [&](const nphost::CorbelSession& session) {
    const nphost::DriverImage& corbel = session.corbel;
    bool ok = report(nphost::report_stream_signatures(corbel, options.conversation), "stream signatures");
    ok &= report(nphost::report_ids_base(corbel, options.conversation), "IDS base");
    ok &= report(nphost::report_block_page(corbel), "block page");
    ok &= report(nphost::report_auth_rules(corbel), "auth rules");
    ok &= report(nphost::report_translation(corbel), "translation lookup");
    ok &= report(nphost::report_peer_lists(corbel), "IP lists and telemetry");
    if (!options.checks.empty()) ok &= report(nphost::run_access_checks(corbel, inputs.checks), "access checks");
    if (!options.urls.empty()) ok &= report(nphost::report_url_checks(corbel, options.urls), "URL checks");
    if (!options.adapters.empty()) ok &= report(nphost::run_adapters(corbel, inputs.adapters), "adapter connections");
    if (!options.local_addresses.empty()) {
      ok &= report(nphost::run_local_addresses(corbel, inputs.local_addresses), "local addresses");
    }
    if (!options.names.empty() && session.component1) {
      ok &= report(nphost::run_name_resolutions(corbel, *session.component1, inputs.names), "name resolutions");
    }
    if (!options.smb.empty() && session.component1) {
      ok &= report(nphost::run_smb_locking(corbel, *session.component1, inputs.smb_steps), "SMB client locking");
    }
    if (!options.sockets.empty()) sockets.emplace(inputs.sockets);
    if (!options.adapters.empty()) nics.emplace(inputs.adapters);
    return ok;
  };
  work.with_gatrel = [&](nphost::HostSession& session) {
    const nphost::DriverImage& corbel = session.corbel;
    // Before the lives' virtual time: the driver's start stays within the window that counts the
    // user-mode service as alive.
    bool done = report(nphost::report_state_record(corbel), "state record");
    done &= report(nphost::report_connection_helper(corbel), "connection helper");
    bool frames = true;
    std::function<void()> play_frames;
    if (!options.frames.empty()) {
      play_frames = [&] { frames = report(nphost::run_frames(inputs.frames, *nics), "frames"); };
    }
    done &= !nics || report(nics->while_gatrel_runs(session.gatrel, play_frames), "Gatrel's adapters");
    done &= frames;
    done &= !sockets || report(sockets->while_gatrel_runs(corbel), "sockets");
    if (!options.lives.empty()) {
      const nphost::LivesPeers peers{corbel, session.component1, session.inspectors};
      done &= report(nphost::run_lives(inputs.lives, peers), "connection lives");
      if (session.component1) done &= report(nphost::run_learning_round(*session.component1), "learning mode");
      done &= report(nphost::report_packet_ids(corbel), "packet identifications");
    }
    return done;
  };
  work.after_gatrel = [&] {
    nics.reset();
    sockets.reset();
  };
  return nphost::run_host(options, inputs, work);
}

void put(std::string_view text, std::FILE* stream) { std::fwrite(text.data(), 1, text.size(), stream); }

// nphost [options] <registry file>...
int main_job(const std::vector<std::string>& arguments) {
  const nphost::Preparation prepared = nphost::prepare(arguments, platform::registry());
  if (!prepared.refusal.empty()) {
    put(prepared.refusal, stderr);
    return kRefused;
  }
  switch (prepared.request) {
    case nphost::Request::help:
      put(nphost::kUsage, stdout);
      return EXIT_SUCCESS;
    case nphost::Request::version:
      std::printf("nphost %s\n", NP_VERSION);
      return EXIT_SUCCESS;
    case nphost::Request::run:
      break;
  }
  return run(prepared.options, prepared.inputs) ? EXIT_SUCCESS : kFailed;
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
  nphost::HostWork work;
  work.with_gatrel = [&](nphost::HostSession& session) { return nphost::run_replay(session, prepared.inputs); };
  return nphost::run_host(prepared.options, prepared.host_run, work) ? EXIT_SUCCESS : kFailed;
}

// nphost relay [options]: the relay's work in the host run; the audit lines it caused printed once
// Gatrel has unloaded.
int relay(const std::vector<std::string>& arguments) {
  const nphost::RelayPreparation prepared = nphost::prepare_relay(arguments, platform::registry());
  if (const std::optional<int> code = refused_or_help(prepared, nphost::kRelayUsage)) return *code;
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
  try {
    if (!arguments.empty() && arguments.front() == "replay") {
      return replay(std::vector<std::string>(arguments.begin() + 1, arguments.end()));
    }
    if (!arguments.empty() && arguments.front() == "relay") {
      return relay(std::vector<std::string>(arguments.begin() + 1, arguments.end()));
    }
    return main_job(arguments);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "nphost: %s\n", error.what());
    return kFailed;
  }
}
