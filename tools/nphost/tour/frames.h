// nphost's frames (--frames, frames_file.h): the batches of the frames file played through the host
// simulator at the native MAC-frame layers on the adapters file's NICs, once Gatrel's adapters are
// made, on the virtual clock. The MAC injections Gatrel's callouts make are classified again at
// their layer before they reach the wire or the stack (hostsim::Simulator::
// set_mac_injections_reclassified). nphost prints each batch, every record its NICs log as it is
// logged (where the frames went, whether injected, the NDIS port, the frames' lengths) and the
// batch's verdict: permit, block or absorb; and each pause and resume of a NIC.
#pragma once

#include "host/host_nics.h"
#include "inputs/frames_file.h"

namespace nphost {

// With Gatrel running and the file's NICs present: plays the steps in order. False when a batch
// could not be played or the frames left a list or MDL behind.
bool run_frames(const FramesFile& file, const HostNics& nics);

}  // namespace nphost
