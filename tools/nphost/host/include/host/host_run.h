// The host run the main job and nphost's subcommands share: with the inputs checked (inputs.h),
// the kernel on the wall clock, the filtering engine and the OS profile, the Moriad device, the
// processes and Corbel (with component 1 beside it when asked), the policies published, then
// Gatrel; the subcommand works while they run; then everything stopped again in reverse order and
// the leftovers reported.
#pragma once

#include <functional>

#include "host/component1.h"
#include "host/driver_image.h"
#include "host/processes.h"
#include "host/scripted_inspectors.h"
#include "inputs/command_line.h"
#include "inputs/inputs.h"

namespace nphost {

// Corbel started, the processes run and the policies published.
struct CorbelSession {
  const DriverImage& corbel;
  Component1* component1;  // null without --component1, or when its registration failed
};

// And Gatrel loaded after it.
struct HostSession {
  const DriverImage& corbel;
  Component1* component1;  // as CorbelSession's
  const DriverImage& gatrel;
  ScriptedInspectors* inspectors;  // null unless HostRunInputs::script_inspectors
};

// What a subcommand does in the host run. Each answer counts as a step: false fails the run. An
// exception is reported as a failed step, and the run goes on stopping what it started.
struct HostWork {
  // With Corbel running, before Gatrel loads; empty: nothing.
  std::function<bool(const CorbelSession&)> with_corbel;
  // With Gatrel running too (gatrel.h: before the engine restarts); empty: nothing.
  std::function<bool(HostSession&)> with_gatrel;
  // Once Gatrel has unloaded (or failed to load), before component 1 unregisters and Corbel stops:
  // what with_corbel started for Gatrel to see is released here; empty: nothing.
  std::function<void()> after_gatrel;
};

// The host run, printing the inputs' notes first, then every line the drivers log and nphost's
// report lines (report.h), and at last "nphost: done" or "nphost: failed". False when a step failed or anything was left behind
// (threads, timers, handles, pool, engine objects).
// It ends with the summary of the run's events (run_events.h).
bool run_host(const HostRunOptions& options, const HostRunInputs& inputs, const HostWork& work);

// Before the host run: the events file (--events) made, and with a log file (options.log) its path
// printed and standard output diverted to it (run_output.h). std::runtime_error when one cannot be
// made.
void open_run_outputs(const HostRunOptions& options);

}  // namespace nphost
