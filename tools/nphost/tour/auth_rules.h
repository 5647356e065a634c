// nphost: the authentication rules and the current server authentication policy of the active
// configuration, asked through Corbel's exports as the filter driver asks them.
#pragma once

#include <vector>

#include "host/driver_image.h"
#include "inputs/stage_queries.h"

namespace nphost {

// Prints, per pair, the answer of the check for service "NDIS_Auth" (server first), and the first
// bytes of the current server policy ("none" without one). False when a call fails.
bool report_auth_rules(const DriverImage& corbel, const std::vector<AuthPairQuery>& pairs);

}  // namespace nphost
