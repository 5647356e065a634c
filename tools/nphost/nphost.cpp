// nphost: runs the drivers on the stand-in kernel, as the system would.
//
//   nphost [--corbel <file>] [--gatrel <file>] [--sandbox <dir>] [--component1] [--moriad-state <file>]
//          [--policy <file>]... [--processes <list>] [--conversation <file>] [--checks <list>]
//          [--urls <list>] [--lives <file>] [--os-profile <name|file>] [--sockets <file>]
//          [--adapters <list>] [--frames <file>] [--local-addresses <list>] [--names <table>] [--smb <file>]
//          <registry file>...
//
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
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "access_checks.h"
#include "adapters.h"
#include "auth_rules.h"
#include "base/registry.h"
#include "base/sandbox.h"
#include "block_page.h"
#include "component1.h"
#include "corbel/config.h"
#include "corbel/driver.h"
#include "corbel/logon_sessions.h"
#include "corbel/ts_sessions.h"
#include "driver_image.h"
#include "endpoint_sockets.h"
#include "frames.h"
#include "gatrel.h"
#include "host_nics.h"
#include "ids_base.h"
#include "internal_state.h"
#include "km/control/debug.h"
#include "km/control/kernel.h"
#include "km/control/pool.h"
#include "km/km.h"
#include "learning_round.h"
#include "lives.h"
#include "local_addresses.h"
#include "name_resolution.h"
#include "packet_ids.h"
#include "peer_lists.h"
#include "preparation.h"
#include "processes.h"
#include "report.h"
#include "sessions.h"
#include "smb_locking.h"
#include "state_record.h"
#include "stream_signatures.h"
#include "translation.h"
#include "url_checks.h"
#include "wfp/control/engine.h"
#include "wfp/control/os_profile.h"

namespace {

using nphost::Inputs;
using nphost::Options;
using nphost::report;
using nphost::report_status;

// Exit codes: 0 done; 1 a step failed once the kernel ran; 2 the command line or an input is refused,
// before the kernel starts.
constexpr int kFailed = 1;
constexpr int kRefused = 2;

// The folder Windows paths land in: the one given, or a temporary one removed at exit.
class Sandbox {
 public:
  explicit Sandbox(const std::filesystem::path& given) : root_(given) {
    if (!root_.empty()) {
      std::filesystem::create_directories(root_);
      return;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "nphost-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a sandbox directory");
    root_ = pattern;
    temporary_ = true;
  }
  ~Sandbox() {
    std::error_code ignored;
    if (temporary_) std::filesystem::remove_all(root_, ignored);
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  bool temporary_ = false;
};

// Writes the policies into the registry and asks Corbel to reload, as the user-mode service does.
// Then prints how many rules the new configuration took from the packet-signature base.
bool publish_policies(const nphost::DriverImage& corbel, const std::vector<std::filesystem::path>& files) {
  if (files.empty()) return true;
  for (const auto& file : files) platform::registry().load_file(file);
  if (!report_status(corbel.routine<NTSTATUS()>("Config_Refresh")(), "Config_Refresh")) return false;
  AuthModCfg* cfg = nullptr;
  if (!report_status(corbel.routine<decltype(Config_Get_Active_Cfg)>("Config_Get_Active_Cfg")(&cfg),
                     "Config_Get_Active_Cfg")) {
    return false;
  }
  std::printf("nphost: %u packet-signature rules taken in, base word %u\n", cfg->pkt_signature_rule_count,
              cfg->pkt_signature_base_word);
  corbel.routine<decltype(Config_Release_Cfg)>("Config_Release_Cfg")(&cfg);
  return true;
}

// With Corbel running: the records of the processes found at start (when component 1 listens),
// the processes that start now, and those that stop, each stop's record awaited.
bool run_processes(const nphost::DriverImage& corbel, nphost::Processes& processes,
                   const std::optional<nphost::Component1>& component1) {
  bool ok = true;
  // The users logged on in the terminal sessions of interactive processes, once a session.
  auto* add_logon = corbel.routine<decltype(LogonSession_Add)>("LogonSession_Add");
  ULONG64 cookie = 0;
  std::vector<ULONG> sessions;
  for (const nphost::ProcessEntry& entry : processes.entries()) {
    if (!entry.interactive || std::find(sessions.begin(), sessions.end(), entry.session) != sessions.end()) continue;
    sessions.push_back(entry.session);
    const SessionIdentity identity = {kSessionKindUser, entry.session, 0};
    UNICODE_STRING user;
    RtlInitUnicodeString(&user, entry.logon_user.c_str());
    ok &= report_status(add_logon(&identity, ++cookie, &user), "LogonSession_Add");
  }
  if (component1) {
    ok &= report_status(corbel.routine<NTSTATUS()>("ProcessMon_ResendUMNotifications")(),
                        "ProcessMon_ResendUMNotifications");
  }
  ok &= processes.start(nphost::ProcessEntry::When::after);
  std::vector<ULONG_PTR> stopped;
  processes.stop_marked(&stopped);
  if (component1) {
    for (ULONG_PTR id : stopped) {
      char text[96];
      std::snprintf(text, sizeof text, "record of stopped process 0x%lX received", static_cast<unsigned long>(id));
      ok &= report(component1->wait_for_stop_record(id), text);
    }
  }
  std::vector<ULONG> logged_off;
  processes.log_off_marked(&logged_off);
  if (component1) {
    for (ULONG session : logged_off) {
      char text[96];
      std::snprintf(text, sizeof text, "log-off of session %lu received", static_cast<unsigned long>(session));
      ok &= report(component1->wait_for_session_change(session, etssetWinUserLoggedOff), text);
    }
    ok &= report(nphost::report_sessions(corbel), "terminal sessions");
  }
  return ok;
}

// Loads Corbel, starts it as the system does (with component 1 beside it when asked), runs the
// processes, publishes the policies, looks at the stream signatures, and stops it again. Once
// Corbel has started, whatever fails (an exception too) still ends in its unload.
bool run_corbel(const Options& options, nphost::Processes& processes, const Inputs& inputs) {
  nphost::DriverImage corbel(options.corbel);
  auto* version = corbel.routine<ULONG()>("CommonDrv_Version");
  auto* initialize = corbel.routine<NTSTATUS(PUNICODE_STRING)>("DllInitialize");
  auto* unload = corbel.routine<NTSTATUS()>("DllUnload");

  char text[96];
  std::snprintf(text, sizeof text, "loaded %s, interface version 0x%X", corbel.name().c_str(), version());
  bool ok = report(version() == 0x2000000, text);

  UNICODE_STRING service_key;
  RtlInitUnicodeString(&service_key, kCorbelServiceKey);
  if (!report_status(initialize(&service_key), "DllInitialize")) return false;

  std::optional<nphost::Component1> component1;
  try {
    nphost::refresh_internal_state(corbel);
    if (options.component1) {
      component1.emplace(corbel);
      if (!report_status(component1->install(), "component 1 registration")) {
        ok = false;
        component1.reset();
      }
    }
    ok &= run_processes(corbel, processes, component1);
    ok &= publish_policies(corbel, options.policy_files);
    ok &= report(nphost::report_stream_signatures(corbel, options.conversation), "stream signatures");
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
    if (!options.names.empty() && component1) {
      ok &= report(nphost::run_name_resolutions(corbel, *component1, inputs.names), "name resolutions");
    }
    if (!options.smb.empty() && component1) {
      ok &= report(nphost::run_smb_locking(corbel, *component1, inputs.smb_steps), "SMB client locking");
    }
    std::optional<nphost::EndpointSockets> sockets;
    if (!options.sockets.empty()) sockets.emplace(inputs.sockets);
    std::optional<nphost::HostNics> nics;
    if (!options.adapters.empty()) nics.emplace(inputs.adapters);
    ok &=
        nphost::run_gatrel(nphost::gatrel_image(options, inputs.lives), corbel, inputs.lives.inspected(),
                           [&](const nphost::DriverImage& gatrel, nphost::ScriptedInspectors* inspectors) {
                             // Before the lives' virtual time: the driver's start stays within the
                             // window that counts the user-mode service as alive.
                             bool done = report(nphost::report_state_record(corbel), "state record");
                             bool frames = true;
                             std::function<void()> play_frames;
                             if (!options.frames.empty()) {
                               play_frames = [&] {
                                 frames = report(nphost::run_frames(inputs.frames, *nics), "frames");
                               };
                             }
                             done &= !nics || report(nics->while_gatrel_runs(gatrel, play_frames), "Gatrel's adapters");
                             done &= frames;
                             done &= !sockets || report(sockets->while_gatrel_runs(corbel), "sockets");
                             if (!options.lives.empty()) {
                               const nphost::LivesPeers peers{corbel, component1 ? &*component1 : nullptr, inspectors};
                               done &= report(nphost::run_lives(inputs.lives, peers), "connection lives");
                               if (component1) done &= report(nphost::run_learning_round(*component1), "learning mode");
                               done &= report(nphost::report_packet_ids(corbel), "packet identifications");
                             }
                             return done;
                           });
  } catch (const std::exception& error) {
    ok = report(false, error.what());
  }
  if (component1) ok &= report_status(component1->uninstall(), "component 1 unregistration");
  return report_status(unload(), "DllUnload") && ok;
}

// With the inputs checked: the kernel on the wall clock, the Moriad device, the processes and
// Corbel, then everything stopped again in reverse order and the leftovers reported.
bool run(const Options& options, Inputs inputs) {
  Sandbox sandbox(options.sandbox);
  platform::set_sandbox_root(sandbox.root());

  km::control::KernelConfig config;
  config.clock.mode = platform::ClockMode::WallClock;
  km::control::start_kernel(config);
  wfp::control::start_engine(FWPM_SERVICE_RUNNING);
  wfp::control::apply_os_profile(inputs.os_profile);
  km::control::set_debug_sink(
      [](std::string_view line) { std::printf("%.*s\n", static_cast<int>(line.size()), line.data()); });

  bool ok = true;
  try {
    nphost::MoriadDevice moriad(options.moriad_state);
    report(true, moriad.description());
    {
      nphost::Processes processes(std::move(inputs.processes));
      ok &= processes.start(nphost::ProcessEntry::When::running);
      ok &= processes.start(nphost::ProcessEntry::When::before);
      ok &= run_corbel(options, processes, inputs);
    }
    moriad.uninstall();
  } catch (const std::exception& error) {
    ok = report(false, error.what());
  }
  for (const std::string& problem : wfp::control::stop_engine()) ok = report(false, problem);
  for (const std::string& problem : km::control::stop_kernel()) ok = report(false, problem);
  std::string leaks = km::control::describe_pool_leaks();
  ok &= report(leaks.empty(), leaks.empty() ? "no pool block left" : "pool blocks left:\n" + leaks);
  std::printf("nphost: %s\n", ok ? "done" : "failed");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
  nphost::Preparation prepared = nphost::prepare(arguments, platform::registry());
  if (!prepared.refusal.empty()) {
    std::fwrite(prepared.refusal.data(), 1, prepared.refusal.size(), stderr);
    return kRefused;
  }
  switch (prepared.request) {
    case nphost::Request::help:
      std::fwrite(nphost::kUsage.data(), 1, nphost::kUsage.size(), stdout);
      return EXIT_SUCCESS;
    case nphost::Request::version:
      std::printf("nphost %s\n", NP_VERSION);
      return EXIT_SUCCESS;
    case nphost::Request::run:
      break;
  }
  try {
    return run(prepared.options, std::move(prepared.inputs)) ? EXIT_SUCCESS : kFailed;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "nphost: %s\n", error.what());
    return kFailed;
  }
}
