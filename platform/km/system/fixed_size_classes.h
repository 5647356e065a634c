// The classes of ZwQuerySystemInformation that answer one record of a fixed size: the system's
// counters and time of day, where drivers gather entropy.
#pragma once

#include "km/system.h"
#include "km/types.h"

namespace km {

#pragma GCC visibility push(hidden)

// The answer of one of the fixed-size classes: the status its failure switch holds when set;
// STATUS_INFO_LENGTH_MISMATCH (nothing written, *return_length the record
// size) for a shorter buffer, else the record and its size.
NTSTATUS fixed_size_class_information(SYSTEM_INFORMATION_CLASS information_class, PVOID buffer, ULONG length,
                                      PULONG return_length);
// At kernel start: zeroed records, and whether the classes answer the host's entropy instead.
void start_fixed_size_classes(bool host_entropy);

#pragma GCC visibility pop

}  // namespace km
