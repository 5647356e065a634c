// The replay's work in the host run (nphost replay, docs/replay.md): each capture of the inputs
// replayed in turn on the host the description makes, with Corbel and Gatrel running.
#pragma once

#include "host_run.h"
#include "replay_inputs.h"

namespace nphost {

// Replays the captures in order, printing a line for each; false when one could not be replayed.
bool run_replay(HostSession& session, const ReplayInputs& inputs);

}  // namespace nphost
