// nphost's SMB client session locking (--smb): the double of the outside file-system filter
// acquires servers' contexts by name and reports sessions' accesses to them, as the file's steps
// say, while component 1's double, playing the product's user-mode client, answers each lock
// intention as scripted (setting or removing the lock through Corbel's exports before it replies).
// The steps play on the virtual clock, each printed with Corbel's decision, the intentions it sent
// and the audit lines of the accesses it blocked; a wait prints the clean-up notices of the
// contexts that expired meanwhile. The steps are read by smb_steps.h.
#pragma once

#include <vector>

#include "host/component1.h"
#include "host/driver_image.h"
#include "inputs/smb_steps.h"

namespace nphost {

// With Corbel running and component 1 installed: plays the steps, printing each. False when an
// outcome differs from the one the file expects or a call failed.
bool run_smb_locking(const DriverImage& corbel, Component1& component1, const std::vector<SmbStep>& steps);

}  // namespace nphost
