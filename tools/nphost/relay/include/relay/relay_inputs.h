// The relay's inputs (nphost relay, docs/relay.md), read and checked before the kernel starts
// beside the host run's (inputs.h).
#pragma once

#include <filesystem>
#include <vector>

#include "base/registry.h"
#include "host/host_description_file.h"
#include "inputs/command_line.h"
#include "inputs/inputs.h"
#include "relay/descriptor.h"

namespace nphost {

struct RelayInputs {
  HostDescription host;       // with at least one relay line
  std::filesystem::path out;  // an existing folder, or empty for no output capture
  size_t connections = 0;     // RelayOptions'
  size_t limit = 0;
  ULONG idle_ms = 0;
  bool single_bytes = false;
  std::vector<Descriptor> listeners;  // by relay line, listening (relay_listeners.h)
};

// The host run's inputs (check_host_run_inputs) with Gatrel's hosted image unless --gatrel names
// one, then the host description (InputError for one without a relay line), its relay lines'
// listeners opened, then the output folder when one is asked for, made when missing. The first
// fault ends the check, naming the file; nothing is made then.
void check_relay_inputs(const RelayOptions& options, platform::Registry& registry, HostRunInputs* host_run,
                        RelayInputs* inputs);

}  // namespace nphost
