// An endpoint as nphost's lines and example lists write it.
#pragma once

#include <string>

#include "corbel/net_addr.h"

namespace nphost {

// "<address> [tcp | udp] [<port>]"; "?" for the address of an unknown family.
std::string endpoint_text(const NetAddr& address);

}  // namespace nphost
