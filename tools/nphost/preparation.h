// What nphost does before the kernel starts: the command line read (command_line.h) and, for a
// run, every input checked (inputs.h, replay_inputs.h). A refusal is worded here as nphost prints it on standard
// error before it exits with status 2: "nphost: <file>: <fault>" or "nphost: <reason>" on one
// line, the usage after it when the command line is not one.
#pragma once

#include <string>
#include <vector>

#include "base/registry.h"
#include "command_line.h"
#include "inputs.h"
#include "relay/relay_inputs.h"
#include "replay_inputs.h"

namespace nphost {

struct Preparation {
  Request request = Request::run;
  Options options;
  Inputs inputs;        // of a run
  std::string refusal;  // empty unless refused: the text for standard error
};

// Reads `arguments` (the command line without the program's name) and, when they ask for a run,
// checks the inputs, loading the registry files into `registry`. Prints nothing.
Preparation prepare(const std::vector<std::string>& arguments, platform::Registry& registry);

// The same for a subcommand that reads a host description (nphost replay ..., nphost relay ...);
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
