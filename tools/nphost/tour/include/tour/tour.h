// The tour (nphost tour, docs/nphost.md): the host run with a scenario's stages. One table of
// stages (tour.cpp) gives each stage's name, its input and how that input is read and checked
// before the kernel starts, what it needs, and what runs it with Corbel and with Gatrel; the
// command line's stage options, the scenario's "stages" keys, --list and --only all come from it.
#pragma once

#include <string>
#include <vector>

#include "base/registry.h"
#include "inputs/command_line.h"
#include "inputs/inputs.h"

namespace nphost {

// The tour's usage: its options, each stage's among them. Printed for -h and after the reason a
// command line is refused.
std::string tour_usage();

// For --list: each stage's name and one sentence, a line each, in the order they run.
std::string stage_list();

// What the tour's `arguments` (the words after "tour") ask for: help, the version or the list as
// soon as one of their options comes, else a run with the scenario's settings (when one is named)
// and the command line's on top of them in *options. UsageError for an unknown option or stage, an
// option without its value, no registry file, and a stage without what it needs (--names and --smb
// need --component1, --frames needs --adapters); InputError for a scenario that cannot be read.
Request parse_options(const std::vector<std::string>& arguments, Options* options);

// The tour's inputs: the host run's (check_host_run_inputs), then each stage's that runs, in the
// table's order, read into *inputs, and the Gatrel image: its hosted image when the lives script
// stream inspectors or the adapters stage runs. The first fault ends the check, as
// check_host_run_inputs's.
void check_inputs(const Options& options, platform::Registry& registry, Inputs* inputs);

// What nphost does before the tour's kernel starts: the command line read and, for a run, the
// inputs checked, the registry files loaded into `registry`. Prints nothing; a refusal is worded as
// nphost prints it on standard error before it exits with status 2 ("nphost: <file>: <fault>", or
// "nphost: <reason>" and the usage).
struct Preparation {
  Request request = Request::run;
  Options options;
  Inputs inputs;        // of a run
  std::string refusal;  // empty unless refused: the text for standard error
};
Preparation prepare(const std::vector<std::string>& arguments, platform::Registry& registry);

// The tour's run: the host run with each stage that runs, a header line before each. False when a
// step failed or anything was left behind.
bool run_tour(const Options& options, const Inputs& inputs);

}  // namespace nphost
