// The state and statistics record Corbel fills (corbel/state_stats.h), read back into lines of
// text: no driver is needed, so the reading is tested on buffers built by hand.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "km/types.h"

namespace nphost {

// The lines that describe a record of `size` bytes (the fixed part, then the variable part), in the
// record's order: the components and the alive byte, the counts, the configuration's part, the
// per-item counters, the learning-mode settings, the two status blocks, the three status slots and
// options 10 and 11. A reference that leaves the variable part (or the bytes given) is printed as
// such rather than read; a buffer shorter than the fixed part gives one line saying so.
std::vector<std::string> state_record_lines(const UCHAR* bytes, size_t size);

// A component's status block as the record's lines print it: its bytes in hexadecimal, or "none
// (zeros)" when every byte is 0.
std::string status_block_text(const UCHAR* block, size_t size);

}  // namespace nphost
