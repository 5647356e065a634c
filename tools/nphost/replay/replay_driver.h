// The replay's work in the host run (nphost replay, docs/replay.md): each capture of the inputs
// replayed in turn on the host the description makes, with Corbel and Gatrel running.
#pragma once

#include <functional>
#include <span>

#include "host_run.h"
#include "replay/conversation_table.h"
#include "replay_inputs.h"

namespace nphost {

// What a protocol's replay decides beyond the frames: whether a captured segment's bytes (or a
// datagram) of a tracked conversation are withheld, because they answer bytes the drivers kept from
// the other side (which that side then never sent them). Empty: nothing is withheld.
using WithholdRule = std::function<bool(const replay::Conversation& conversation, bool from_host,
                                        std::span<const UINT8> payload)>;

// Replays the captures in order, printing a line for each conversation and a summary for each
// capture, and writing its outputs; false when one could not be replayed.
bool run_replay(HostSession& session, const ReplayInputs& inputs, const WithholdRule& withhold = {});

}  // namespace nphost
