// What the kernel's security files share with the rest of the kernel: locally unique IDs and the
// life of the logon sessions.
#pragma once

#include <string>
#include <vector>

#include "km/types.h"

namespace km {

#pragma GCC visibility push(hidden)

// A LUID no other has had since the kernel started (tokens' IDs, new logon sessions).
LUID allocate_luid();

// At kernel start: the system's own logon sessions, no termination routine, LUIDs from the start
// again. At stop: lists the termination routines still registered into `problems` and forgets
// every session and routine.
void start_logon_sessions();
void stop_logon_sessions(std::vector<std::string>& problems);

#pragma GCC visibility pop

}  // namespace km
