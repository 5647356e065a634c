// What nphost does before the kernel starts for a replay or a relay (the tour's: tour.h): the
// command line read (command_line.h) and, for a run, every input checked (replay_inputs.h,
// relay/relay_inputs.h). A refusal is worded here as nphost prints it on standard
// error before it exits with status 2: "nphost: <file>: <fault>" or "nphost: <reason>" on one
// line, the usage after it when the command line is not one.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/registry.h"
#include "inputs/command_line.h"
#include "inputs/inputs.h"
#include "relay/relay_inputs.h"
#include "replay/replay_inputs.h"

namespace nphost {

// What `check` refuses, worded for standard error: "nphost: <reason>" and `usage` after a
// UsageError, "nphost: <what()>" after another exception; empty when it throws none.
std::string refusal_of(std::string_view usage, const std::function<void()>& check);

// A subcommand that reads a host description (nphost replay ..., nphost relay ...);
// its usage after the reason a command line is refused.
template <typename SubcommandOptions, typename SubcommandInputs>
struct SubcommandPreparation {
  Request request = Request::run;
  SubcommandOptions options;
  HostRunInputs host_run;   // of a run
  SubcommandInputs inputs;  // of a run
  std::string refusal;
};
using ReplayPreparation = SubcommandPreparation<ReplayOptions, ReplayInputs>;
using RelayPreparation = SubcommandPreparation<RelayOptions, RelayInputs>;

// `arguments` are those after "replay", and after "relay".
ReplayPreparation prepare_replay(const std::vector<std::string>& arguments, platform::Registry& registry);
RelayPreparation prepare_relay(const std::vector<std::string>& arguments, platform::Registry& registry);

}  // namespace nphost
