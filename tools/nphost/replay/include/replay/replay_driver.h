// The replay's work in the host run (nphost replay, docs/replay.md): each capture of the inputs
// replayed in turn on the host the description makes, with Corbel and Gatrel running.
#pragma once

#include "host/host_run.h"
#include "replay/replay_inputs.h"
#include "replay/withholding.h"

namespace nphost {

// Replays the captures in order, printing a line for each conversation and a summary for each
// capture, and writing its outputs; false when one could not be replayed. `withhold` gives each
// tracked TCP conversation what it withholds (replay/withholding.h); empty: nothing.
bool run_replay(HostSession& session, const ReplayInputs& inputs, const replay::WithholdRule& withhold = {});

}  // namespace nphost
