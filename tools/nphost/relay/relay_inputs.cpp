// The relay's inputs. See relay_inputs.h.

#include "relay/relay_inputs.h"

#include "relay/relay_listeners.h"
#include "replay/replay_inputs.h"

namespace nphost {

// Turns the relay's options into the inputs of a run. It checks the host description, refuses one
// with no relay line, copies the limits, opens every listener and makes the output folder, all
// before the run starts.
void check_relay_inputs(const RelayOptions& options, platform::Registry& registry, HostRunInputs* host_run,
                        RelayInputs* inputs) {
  inputs->host = check_described_host(options, options.host, registry, host_run);
  if (inputs->host.relays.empty()) throw InputError(options.host, "no relay line: the relay listens nowhere");
  inputs->connections = options.connections;
  inputs->limit = options.limit;
  inputs->idle_ms = options.idle_ms;
  inputs->single_bytes = options.single_bytes;
  // Listening during preparation means a port already in use is refused here, with the
  // description's name.
  inputs->listeners = listen_on_relay_lines(options.host, inputs->host.relays);
  inputs->out = options.out;
  // An empty out means no output capture, so no folder is made.
  if (!options.out.empty()) make_output_folder(options.out);
}

}  // namespace nphost
