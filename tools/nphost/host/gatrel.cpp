/*
 * Runs the Gatrel driver image against the platform's filtering engine and Corbel. It loads the
 * image and calls DriverEntry through km::control, then reports Gatrel's holdings and built
 * objects and runs the caller's checks while Gatrel is loaded. The engine service is then stopped
 * and restarted, to see Gatrel's objects torn down and built again. Finally Gatrel is unloaded,
 * opening Corbel's unload gate if the first unload is refused. Afterwards it requires every
 * holding at 0 and the connection helper component gone. Each step's outcome is reported and
 * folded into run_gatrel's result.
 */
#include "gatrel.h"

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "base/registry.h"
#include "base/text.h"
#include "corbel/components.h"
#include "corbel/driver.h"
#include "corbel/internal_state.h"
#include "host/gatrel_reports.h"
#include "km/control/driver.h"
#include "km/km.h"
#include "ndis/control/ledger.h"
#include "output/report.h"
#include "output/run_events.h"
#include "wfp/control/engine.h"
#include "wfp/control/injection.h"
#include "wfp/fwp_types.h"

namespace nphost {

namespace {

std::string lower_guid_text(const GUID& guid) { return platform::guid_text(guid, platform::GuidCase::kLower); }

std::string text(const std::u16string& utf16) { return platform::to_utf8(utf16); }

// Any action type other than these four is "other".
const char* filter_action_text(FWP_ACTION_TYPE action) {
  switch (action) {
    case FWP_ACTION_CALLOUT_TERMINATING:
      return "callout terminating";
    case FWP_ACTION_CALLOUT_INSPECTION:
      return "callout inspection";
    case FWP_ACTION_PERMIT:
      return "permit";
    case FWP_ACTION_BLOCK:
      return "block";
    default:
      return "other";
  }
}

// Prints the counts and then every object of each kind; when labels the moment in the run.
void print_engine_objects(const char* when) {
  const wfp::control::EngineObjects objects = wfp::control::engine_objects();
  std::printf(
      "nphost: filtering engine %s: %zu provider(s), %zu sublayer(s), %zu callout(s), %zu filter(s), "
      "%zu run-time callout(s)\n",
      when, objects.providers.size(), objects.sublayers.size(), objects.callouts.size(), objects.filters.size(),
      objects.registrations.size());
  for (const auto& provider : objects.providers) {
    std::printf("  provider %s \"%s\" (\"%s\"), service \"%s\"\n", lower_guid_text(provider.key).c_str(),
                text(provider.name).c_str(), text(provider.description).c_str(), text(provider.service_name).c_str());
  }
  for (const auto& sublayer : objects.sublayers) {
    std::printf("  sublayer %s \"%s\" weight %u\n", lower_guid_text(sublayer.key).c_str(), text(sublayer.name).c_str(),
                unsigned{sublayer.weight});
  }
  for (const auto& callout : objects.callouts) {
    std::printf("  callout %u %s \"%s\" (\"%s\") at layer %s\n", callout.id, lower_guid_text(callout.key).c_str(),
                text(callout.name).c_str(), text(callout.description).c_str(), lower_guid_text(callout.layer).c_str());
  }
  for (const auto& filter : objects.filters) {
    std::printf("  filter %llu \"%s\" at layer %s, sublayer %s, weight 0x%016llx, %s %s\n",
                static_cast<unsigned long long>(filter.id), text(filter.name).c_str(),
                lower_guid_text(filter.layer).c_str(), lower_guid_text(filter.sublayer).c_str(),
                static_cast<unsigned long long>(filter.weight), filter_action_text(filter.action),
                lower_guid_text(filter.callout_key).c_str());
  }
}

// What drivers hold of the platform besides engine objects: injection handles, NDIS pools and
// generic objects. Only Gatrel makes them, so after its unload every figure must be 0.
struct PlatformHoldings {
  size_t injection_handles = 0;
  ndis::control::Holdings ndis;

  // True only when all four counts are 0.
  bool none() const {
    return injection_handles == 0 && ndis.list_pools == 0 && ndis.net_buffer_pools == 0 && ndis.generic_objects == 0;
  }
  std::string text() const {
    char line[200];
    // Anything past 199 characters is cut off by snprintf.
    std::snprintf(line, sizeof line,
                  "%zu injection handle(s), %zu net buffer list pool(s), %zu net buffer pool(s), "
                  "%zu NDIS generic object(s)",
                  injection_handles, ndis.list_pools, ndis.net_buffer_pools, ndis.generic_objects);
    return line;
  }
};

// A snapshot of the counts at the moment of the call.
PlatformHoldings platform_holdings() { return {wfp::control::injection_handles().size(), ndis::control::holdings()}; }

using ObjectsTest = std::function<bool(const wfp::control::EngineObjects&)>;

// Waits, 10 ms at a time and for 30 s at most, until the engine's objects pass `done`: the
// engine's notices reach Gatrel on its notifier thread, and Gatrel builds or tears down there.
bool wait_for_objects(const ObjectsTest& done) {
  // 3000 rounds of -100,000 × 100 ns (10 ms each) make the 30 s limit. It returns false if done
  // never passes.
  for (int round = 0; round < 3000; ++round) {
    if (done(wfp::control::engine_objects())) return true;
    LARGE_INTEGER interval;
    interval.QuadPart = -100'000;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
  }
  return false;
}

// Run-time callout registrations count alongside the four engine object kinds.
size_t object_count(const wfp::control::EngineObjects& objects) {
  return objects.providers.size() + objects.sublayers.size() + objects.callouts.size() + objects.filters.size() +
         objects.registrations.size();
}

// The connection helper, component {6, 0}, as Corbel's registry shows it: Gatrel announces it at
// its start and activates it, and withdraws it at its unload; nphost leaves it to Gatrel.
bool report_connection_helper(const DriverImage& corbel, const char* when, bool expect_activated) {
  auto* get_status = corbel.routine<decltype(Component_Mgmt_Get_Status)>("Component_Mgmt_Get_Status");
  const ComponentDescriptor helper = {COMPONENT_VCONN_HELPER, 0, 0};
  ULONG status = COMPONENT_UNLOADED;
  const NTSTATUS found = get_status(&helper, &status);
  char line[120];
  if (NT_SUCCESS(found)) {
    std::snprintf(line, sizeof line, "%s: component {6, 0} (connection helper) %s", when,
                  status == COMPONENT_ACTIVATED ? "activated" : "registered, not activated");
  } else {
    std::snprintf(line, sizeof line, "%s: component {6, 0} (connection helper) gone", when);
  }
  // Expecting activation, a pass needs the lookup to succeed with an activated status. Expecting
  // none, a pass needs the lookup to fail, so a component still registered but not activated
  // fails.
  const bool activated = NT_SUCCESS(found) && status == COMPONENT_ACTIVATED;
  return report(expect_activated ? activated : !NT_SUCCESS(found), line);
}

}  // namespace

bool run_gatrel(const std::filesystem::path& file, const DriverImage& corbel, bool script_inspectors,
                const std::function<bool(const DriverImage&, ScriptedInspectors*)>& while_loaded) {
  // gatrel is declared before inspectors, so the inspectors are destroyed first, and the image is
  // closed at return unless pinned.
  DriverImage gatrel(file);
  const GatrelReports reports(gatrel);
  std::optional<ScriptedInspectors> inspectors;
  if (script_inspectors) inspectors.emplace(gatrel);
  auto* entry = gatrel.routine<NTSTATUS(PDRIVER_OBJECT, PUNICODE_STRING)>("DriverEntry");
  PDRIVER_OBJECT driver = nullptr;
  // If loading fails, the function returns at once and nothing is unloaded.
  if (!report_status(km::control::load_driver(u"Gatrel", entry, &driver),
                     "loaded " + gatrel.name() + ", DriverEntry")) {
    return false;
  }
  std::printf("nphost: after Gatrel's load: %s\n", platform_holdings().text().c_str());
  bool ok = report_connection_helper(corbel, "after Gatrel's load", true);
  print_engine_objects("running");
  // The object count while running is the target that the rebuild after the restart must reach.
  const size_t built = object_count(wfp::control::engine_objects());

  // Whatever fails while Gatrel runs, it is unloaded below before the inspectors and its image go.
  try {
    // The callback gets null for the inspectors unless script_inspectors was set.
    ok &= while_loaded(gatrel, inspectors ? &*inspectors : nullptr);
  } catch (const std::exception& error) {
    // The exception's text becomes a failed report and is not rethrown.
    ok = report(false, error.what());
  }
  // Stopping must bring the engine to zero objects; restarting must bring it back to exactly the
  // count built at load.
  wfp::control::stop_service();
  ok &= report(wait_for_objects([](const auto& objects) { return object_count(objects) == 0; }),
               "engine stopped, Gatrel's objects removed");
  print_engine_objects("stopped");
  wfp::control::start_service();
  ok &= report(wait_for_objects([&](const auto& objects) { return object_count(objects) == built; }),
               "engine restarted, Gatrel's objects built again");
  print_engine_objects("restarted");

  auto* get_internal_state = corbel.routine<ULONG(BOOLEAN)>("GetInternalState");
  // The set-up phase is noted before the unload attempt.
  note_set_up(SetUp::kGatrelUnloading);
  NTSTATUS status = km::control::unload_driver(driver);
  // A refusal passes only if the unload-gate bit is set in the state read with FALSE. After
  // "StopAccept" is set to 1 under Corbel's parameters key, the state read with TRUE must have
  // that bit clear, and the unload is tried once more.
  if (status == STATUS_INVALID_DEVICE_REQUEST) {
    ok &= report((get_internal_state(FALSE) & UnloadGate) != 0,
                 "unload of Gatrel refused while the unload gate is closed");
    platform::registry().put_dword(CORBEL_PARAMETERS_KEY, "StopAccept", 1);
    const ULONG flags = get_internal_state(TRUE);
    ok &= report((flags & UnloadGate) == 0, "\"StopAccept\" 1: unload gate open");
    status = km::control::unload_driver(driver);
  }
  if (!report_status(status, "unload of Gatrel")) {
    // After a failed unload the image is pinned, so its destructor leaves it mapped, and the
    // inspectors are told to keep.
    gatrel.pin();
    if (inspectors) inspectors->keep();
    return false;
  }
  const PlatformHoldings left = platform_holdings();
  // Every holding must be back at 0 once Gatrel is gone.
  ok &= report(left.none(), "after Gatrel's unload: " + left.text());
  // The helper component must no longer be found at all.
  ok &= report_connection_helper(corbel, "after Gatrel's unload", false);
  return ok;
}

}  // namespace nphost
