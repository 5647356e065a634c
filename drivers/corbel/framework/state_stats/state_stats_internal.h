// The state record's arithmetic, for its tests: what a caller's buffer size and the tick count
// become in the record, where the values it can meet in a test do not reach the edges.
//
// Kernel mode, any IRQL.
#pragma once

#include "km/types.h"

// The record's u32 variable-part length for a buffer of at least the fixed size: the bytes after
// the fixed part, saturated at 0xFFFFFFFF, since the buffer size is 64-bit.
ULONG StateStats_VariablePartLength(ULONG64 buffer_size);

// Milliseconds from one tick count to a later one with `increment` 100-ns units per tick. The
// difference is taken unsigned (a start after `now_tick` counts as long ago), and a product too
// large for 64 bits saturates rather than wrapping to a small number.
ULONG64 StateStats_ElapsedMs(ULONG64 from_tick, ULONG64 now_tick, ULONG increment);
