// nphost's local addresses (--local-addresses): the host's own addresses, pushed through the
// host-authentication double as the outside driver pushes them, and the addresses nphost then asks
// Corbel about with AddrInfo_IsLocalAddress_NA, each answer printed without and with the loopback
// flag. The file is read by local_addresses_file.h.
#pragma once

#include "host/driver_image.h"
#include "inputs/local_addresses_file.h"

namespace nphost {

// With Corbel running: pushes the local addresses and prints the answers. False when the push or a
// step Corbel answers failed.
bool run_local_addresses(const DriverImage& corbel, const LocalAddressesFile& file);

}  // namespace nphost
