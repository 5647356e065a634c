// Control of the debug print routines (km/debug.h) for tests and host programs: where the lines
// go and which DbgPrintEx calls are filtered out. Any thread; not for driver code.
#pragma once

#include <functional>
#include <string_view>

#include "km/types.h"

namespace km::control {

// Receives each printed line, without its line feed. Calls are serialized (one at a time, in the
// order the lines were printed), so a sink needs no lock of its own; it must not print or change
// the sink itself.
using DebugSink = std::function<void(std::string_view line)>;

// Replaces the sink; an empty one restores the default, which writes each line to stderr.
void set_debug_sink(DebugSink sink);

// From now on DbgPrintEx for this component prints only levels whose bit is in level_mask
// (see km/debug.h); a mask of 0 silences the component.
void set_debug_filter(ULONG component_id, ULONG level_mask);
// Every component prints everything again.
void clear_debug_filters();

}  // namespace km::control
