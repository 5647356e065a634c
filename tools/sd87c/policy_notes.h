// What a compiled policy switches on but can never act on, in words, one note per cause: sd87c
// says them when it compiles a policy and nphost when it is given one (--policy).
//
// Two kinds of cause, as the drivers read the IDSConfig:
//   - the URL lists, the block page, the telemetry name check or the IP lists are on, but the gate
//     or analyzer that would hand them a connection never does (signature detection off, no
//     direction bit, no port range, ...);
//   - a switch turns on a list or base whose container the policy does not carry: Corbel then
//     fails to load it, and logs the failure at every configuration.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/registry.h"

namespace sd87c {

// The notes of the policy in `registry` as Corbel reads it: the configuration blob "USN" names,
// and the lists and bases of every file loaded into it (a policy, or a registry file, may carry
// what another turns on); none when the configuration has no IDSConfig. Throws as
// blob_from_registry does for a registry without a blob.
std::vector<std::string> policy_notes(const platform::Registry& registry, std::string_view origin);

}  // namespace sd87c
