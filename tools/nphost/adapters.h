// nphost's adapter connections (--adapters): the LAN connections Gatrel's adapter list would
// register, registered through Corbel's export with their names read from the Network class key
// (examples/registry/base.reg); the RAS lists and WAN links the host-authentication double pushes
// and registers. nphost prints every record (its GUID, names, status and whether the adapter lists
// of the Parameters key exclude it), pushes the second RAS list, prints the WAN links' new names
// and takes everything out again, as the adapters file (adapters_file.h) lists them.
#pragma once

#include "adapters_file.h"
#include "driver_image.h"

namespace nphost {

// With Corbel running: registers, prints, pushes the second list, prints the WAN links' names and
// takes everything out. False when a step Corbel answers failed.
bool run_adapters(const DriverImage& corbel, const AdaptersFile& file);

}  // namespace nphost
