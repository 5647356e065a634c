// The relay's work in the host run (nphost relay, docs/relay.md): real loopback clients reach real
// loopback servers through the drivers, each accepted client a TCP connection of the host
// simulator, on the wall clock, until SIGINT or SIGTERM, or until the connections asked for closed.
#pragma once

#include "host/host_run.h"
#include "relay/relay_inputs.h"

namespace nphost {

// What one direction of a relayed connection lets wait unwritten before the relay stops reading
// the socket that feeds it, and how much one read takes at most.
inline constexpr size_t kRelayWaitingBound = size_t{1} << 20;
inline constexpr size_t kRelayReadChunk = size_t{64} << 10;

// Takes over the listeners of the relay lines (RelayInputs::listeners), printing "nphost: relay
// <n> listening on <address>" for each, relays each accepted client and prints a line for each
// connection as it ends; false when a connection could not be played.
bool run_relay(HostSession& session, RelayInputs& inputs);

}  // namespace nphost
