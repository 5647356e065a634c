// The replay's inputs (nphost replay, docs/replay.md), read and checked before the kernel starts
// beside the host run's (inputs.h).
#pragma once

#include <filesystem>
#include <vector>

#include "base/registry.h"
#include "host/host_description_file.h"
#include "inputs/command_line.h"
#include "inputs/inputs.h"
#include "replay/replay_capture.h"

namespace nphost {

// The routine through which Gatrel's hosted image tells the packet filter's decisions
// (--filter-lines); other images have none.
inline constexpr const char* kPacketFilterObserver = "HostedPacketFilterObserver";

struct ReplayInputs {
  HostDescription host;
  std::vector<ReplayCapture> captures;  // in the command line's order, their names unlike
  std::filesystem::path out;            // an existing folder
  replay::Chunking chunking;
  bool filter_lines = false;  // --filter-lines
};

// The host run's inputs of a subcommand that reads a host description (check_host_run_inputs),
// then the description, read and answered, and Gatrel's hosted image unless --gatrel names one.
HostDescription check_described_host(const HostRunOptions& options, const std::filesystem::path& host,
                                     platform::Registry& registry, HostRunInputs* host_run);

// The host run's inputs (check_host_run_inputs) with Gatrel's hosted image unless --gatrel names
// one (with --filter-lines it must export kPacketFilterObserver), then the host description and
// the captures, read into *inputs; last the output folder, made when missing. The first fault ends the check: an InputError, or the std::runtime_error of a
// file's reader, naming the file; nothing is made then.
void check_replay_inputs(const ReplayOptions& options, platform::Registry& registry, HostRunInputs* host_run,
                         ReplayInputs* inputs);

// The output folder of a replay or a relay, made when missing; InputError when it is a file, cannot
// be made or cannot be written in.
void make_output_folder(const std::filesystem::path& folder);

}  // namespace nphost
