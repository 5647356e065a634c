// A learning-mode batch as Corbel sends it to the user-mode client (message
// KMTOUM_MSG_LEARNING_MODE: the message head, a u32 count, then that many 93-byte
// LearningModeMessage records), read back into lines of text.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "km/types.h"

namespace nphost {

// The first line gives the count and the message's size; then one line per record, in the batch's
// order: its version, direction, remote and local endpoints, the two process slots (process ID and
// unique ID, or "none" without the slot's flag) and the reporter's flags. A count that the bytes do
// not hold is said so, and only the whole records there are get lines.
std::vector<std::string> learning_batch_lines(const UCHAR* bytes, size_t size);

}  // namespace nphost
