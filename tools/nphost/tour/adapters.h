// nphost's WAN adapter connections (--adapters): the RAS lists and WAN links the
// host-authentication double pushes and registers. nphost prints every WAN record (its GUID, names,
// status and whether the adapter lists of the Parameters key exclude it), pushes the second RAS
// list, prints the WAN links' new names and takes the links out again, as the adapters file
// (adapters_file.h) lists them. The file's LAN NICs are host_nics.h's: Gatrel registers them.
#pragma once

#include "host/driver_image.h"
#include "inputs/adapters_file.h"

namespace nphost {

// With Corbel running: pushes the first list, registers and prints the WAN links, pushes the second
// list, prints the WAN links' names and unregisters them. False when a step Corbel answers failed.
bool run_adapters(const DriverImage& corbel, const AdaptersFile& file);

}  // namespace nphost
