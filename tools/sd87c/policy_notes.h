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

namespace sd87c {

// The notes of the policy a registry file holds (as sd87c compile writes it); none when its
// configuration has no IDSConfig. Throws as blob_from_registry_text does for a file without a blob.
std::vector<std::string> policy_notes(std::string_view registry_text, std::string_view origin);

}  // namespace sd87c
