// The IP black and white lists in sd87c's JSON policy: the array under "ip_lists", compiled into a
// container of its own (an information record announcing the numbers of black and white lists,
// then one list record per element, in order) that the registry file carries under the pointer
// value "USN-ILBW", and dumped back from such a blob as Corbel reads it.
//
//   "ip_lists": [
//     {"black": true, "name": "blocked", "text": "peers to refuse",
//      "addresses": ["192.0.2.1", "198.51.100.0-198.51.100.255", "2001:db8::1"]},
//     {"black": false, "name": "trusted", "addresses": ["198.51.100.7"]}
//   ]
//
// An address is IPv4 or IPv6 text, a range two addresses of one family joined by "-". Each goes
// into the list's array of its family and kind (single addresses, ranges), in the order given.
// Dump gives each list's addresses array by array (IPv4 addresses, IPv4 ranges, IPv6 addresses,
// IPv6 ranges), which compiles back to the same arrays; it notes a blob that compiling its dump
// does not give back (no or another information record, bytes of the records Corbel does not read,
// texts without their final zero unit, array parts shorter than an element).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "policy.h"

namespace sd87c {

inline constexpr std::string_view kIPListsName = "ip_lists";
inline constexpr std::string_view kIPListsPointerValue = "USN-ILBW";

// The lists' blob when the policy has the key; PolicyError names the value at fault.
std::optional<Bytes> compile_ip_lists(const Json& policy);

// The lists a blob holds; DumpError for a blob Corbel refuses.
Json dump_ip_lists(std::span<const uint8_t> blob, std::vector<std::string>* notes = nullptr);

}  // namespace sd87c
