// The relay lines' listening sockets, opened while the inputs are checked, before the kernel
// starts: a port in use refuses the run then. The relay keeps them (relay_driver.h).
#pragma once

#include <filesystem>
#include <vector>

#include "host/host_description_file.h"
#include "relay/descriptor.h"

namespace nphost {

// A socket listening on each line's address, in the lines' order (port 0: one the system picks).
// InputError (inputs.h) naming the description, the line and the reason when one cannot listen;
// those opened before it close.
std::vector<Descriptor> listen_on_relay_lines(const std::filesystem::path& description,
                                              const std::vector<RelayLine>& lines);

}  // namespace nphost
