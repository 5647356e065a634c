// The host run. See host_run.h.

#include "host/host_run.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/registry.h"
#include "base/sandbox.h"
#include "corbel/components.h"
#include "corbel/config.h"
#include "corbel/driver.h"
#include "corbel/logon_sessions.h"
#include "corbel/ts_sessions.h"
#include "gatrel.h"
#include "host/component_statuses.h"
#include "host/gatrel_reports.h"
#include "host/intrusion_lines.h"
#include "internal_state.h"
#include "km/control/debug.h"
#include "km/control/kernel.h"
#include "km/control/pool.h"
#include "km/km.h"
#include "output/report.h"
#include "output/run_events.h"
#include "output/run_output.h"
#include "run_causes.h"
#include "sessions.h"
#include "wfp/control/engine.h"
#include "wfp/control/os_profile.h"

namespace nphost {

namespace {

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
bool publish_policies(const DriverImage& corbel, const std::vector<std::filesystem::path>& files) {
  if (files.empty()) return true;
  for (const auto& file : files) platform::registry().load_file(file);
  note_configuration_causes();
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
bool run_processes(const DriverImage& corbel, Processes& processes, const std::optional<Component1>& component1) {
  bool ok = true;
  // The users logged on in the terminal sessions of interactive processes, once a session.
  auto* add_logon = corbel.routine<decltype(LogonSession_Add)>("LogonSession_Add");
  ULONG64 cookie = 0;
  std::vector<ULONG> sessions;
  for (const ProcessEntry& entry : processes.entries()) {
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
  ok &= processes.start(ProcessEntry::When::after);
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
    ok &= report(report_sessions(corbel), "terminal sessions");
  }
  return ok;
}

// The stream gates once the work is done, for the error lines they bring (expected_errors.h): the SMB
// gate active, the HTTP and raw-stream gates active on an image that tells no reports (those that
// tell note each block), and each gate that never activated (neither active nor deactivated since).
void note_gates(const DriverImage& corbel) {
  const std::optional<SetUp> blocks_untold =
      gatrel_tells_reports() ? std::nullopt : std::optional<SetUp>(SetUp::kStreamGateUntold);
  const std::pair<ULONG, std::optional<SetUp>> gates[] = {{COMPONENT_HTTP_PROXY, blocks_untold},
                                                          {COMPONENT_SMB_SRV_PROXY, SetUp::kSmbGate},
                                                          {COMPONENT_RAW_STREAM_SIG_PROXY, blocks_untold},
                                                          {COMPONENT_IP_BLACK_WHITE_LISTS_MONITOR, std::nullopt}};
  for (const auto& [number, set_up] : gates) {
    const std::vector<ULONG> statuses = component_statuses(corbel, number).statuses;
    const auto holds = [&](ULONG status) { return std::find(statuses.begin(), statuses.end(), status) != statuses.end(); };
    if (holds(COMPONENT_ACTIVATED) && set_up) note_set_up(*set_up);
    if (!holds(COMPONENT_ACTIVATED) && !holds(COMPONENT_DEACTIVATED)) note_set_up(SetUp::kGateNeverActivated);
  }
}

// Loads Corbel, starts it as the system does (with component 1 beside it when asked), runs the
// processes, publishes the policies, has the work done with Corbel and then with Gatrel, and stops
// Corbel again. Once Corbel has started, whatever fails (an exception too) still ends in its
// unload.
bool run_corbel(const HostRunOptions& options, const HostRunInputs& inputs, Processes& processes,
                const HostWork& work) {
  DriverImage corbel(options.corbel);
  auto* version = corbel.routine<ULONG()>("CommonDrv_Version");
  auto* initialize = corbel.routine<NTSTATUS(PUNICODE_STRING)>("DllInitialize");
  auto* unload = corbel.routine<NTSTATUS()>("DllUnload");

  char text[96];
  std::snprintf(text, sizeof text, "loaded %s, interface version 0x%X", corbel.name().c_str(), version());
  bool ok = report(version() == 0x2000000, text);

  UNICODE_STRING service_key;
  RtlInitUnicodeString(&service_key, kCorbelServiceKey);
  note_configuration_causes();
  if (!report_status(initialize(&service_key), "DllInitialize")) return false;

  std::optional<Component1> component1;
  try {
    refresh_internal_state(corbel);
    if (options.component1) {
      component1.emplace(corbel);
      if (!report_status(component1->install(), "component 1 registration")) {
        ok = false;
        component1.reset();
      }
    }
    ok &= run_processes(corbel, processes, component1);
    ok &= publish_policies(corbel, inputs.policy_files);
    const CorbelSession with_corbel{corbel, component1 ? &*component1 : nullptr};
    if (work.with_corbel) ok &= work.with_corbel(with_corbel);
    ok &= run_gatrel(inputs.gatrel, corbel, inputs.script_inspectors,
                     [&](const DriverImage& gatrel, ScriptedInspectors* inspectors) {
                       HostSession session{corbel, with_corbel.component1, gatrel, inspectors};
                       const bool done = !work.with_gatrel || work.with_gatrel(session);
                       note_gates(corbel);
                       return done;
                     });
  } catch (const std::exception& error) {
    ok = report(false, error.what());
  }
  if (work.after_gatrel) work.after_gatrel();
  if (component1) {
    note_set_up(SetUp::kUserModeClientGone);
    ok &= report_status(component1->uninstall(), "component 1 unregistration");
  }
  return report_status(unload(), "DllUnload") && ok;
}

}  // namespace

bool run_host(const HostRunOptions& options, const HostRunInputs& inputs, const HostWork& work) {
  for (const std::string& note : inputs.notes) say("nphost: %s\n", note.c_str());
  for (const std::string& note : inputs.policy_notes) std::fprintf(stderr, "nphost: note: %s\n", note.c_str());
  Sandbox sandbox(options.sandbox);
  platform::set_sandbox_root(sandbox.root());

  km::control::KernelConfig config;
  config.clock.mode = platform::ClockMode::WallClock;
  config.host_entropy = true;  // the drivers' random numbers differ from run to run
  km::control::start_kernel(config);
  wfp::control::start_engine(FWPM_SERVICE_RUNNING);
  wfp::control::apply_os_profile(inputs.os_profile);
  km::control::set_debug_sink([](std::string_view line) {
    count_driver_line(line);
    note_line_causes(line);
    note_intrusion_line(line);
    std::printf("%.*s\n", static_cast<int>(line.size()), line.data());
  });

  if (!options.component1) note_set_up(SetUp::kNoUserModeClient);
  const wfp::control::OsProfile& profile = inputs.os_profile;
  note_os_profile_causes(profile);
  bool ok = true;
  try {
    MoriadDevice moriad(options.moriad_state);
    report(true, moriad.description());
    {
      Processes processes(inputs.processes);
      ok &= processes.start(ProcessEntry::When::running);
      ok &= processes.start(ProcessEntry::When::before);
      ok &= run_corbel(options, inputs, processes, work);
    }
    moriad.uninstall();
  } catch (const std::exception& error) {
    ok = report(false, error.what());
  }
  for (const std::string& problem : wfp::control::stop_engine()) ok = report(false, problem);
  for (const std::string& problem : km::control::stop_kernel()) ok = report(false, problem);
  size_t blocks_left = 0;
  for (const km::control::TagStats& tag : km::control::pool_leaks()) blocks_left += tag.live_blocks;
  print_summary(options.log, blocks_left);
  std::string leaks = km::control::describe_pool_leaks();
  ok &= leaks.empty();
  say("nphost: %s\n", leaks.empty() ? "no pool block left" : ("pool blocks left:\n" + leaks + " -- FAILED").c_str());
  say("nphost: %s\n", ok ? "done" : "failed");
  return ok;
}

void open_run_outputs(const HostRunOptions& options) {
  if (!options.events.empty()) write_events_to(options.events);
  if (options.log.empty()) return;
  say("nphost: the drivers' log: %s\n", options.log.c_str());
  divert_to_log(options.log);
}

}  // namespace nphost
