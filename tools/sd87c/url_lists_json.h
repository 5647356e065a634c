// The URL black and white lists in sd87c's JSON policy: the objects under "url_black" and
// "url_white", each compiled into a container of its own (an information record and one list)
// that the registry file carries under the pointer value "USN-ULB" or "USN-ULW", and dumped back
// from such a blob as Corbel reads it (compressed rule blocks inflated).
//
//   "url_black": {
//     "name": "ads",                                   the list's name
//     "compressed": true,                              rule blocks as raw deflate streams
//     "information": [["text 1", "text 2"], ...],      what a rule's "information" index names
//     "rules": [{"suffix": "com", "domain": "ads", "mode": 1, "path": "/", "path_bits": 16,
//                "information": 0}, ...]
//   }
//
// "mode" is 0 exact, 1 the domain or a subdomain, 2 subdomains only, 3 any ending; "path_bits"
// holds 8 (prefix up to a "/") and 16 (any path under it). Dump gives the rules by suffix entry
// and label key, the order compiling keeps; it notes a blob that compiling its dump does not give
// back.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "policy.h"

namespace sd87c {

inline constexpr std::string_view kURLBlackName = "url_black";
inline constexpr std::string_view kURLWhiteName = "url_white";
inline constexpr std::string_view kURLBlackPointerValue = "USN-ULB";
inline constexpr std::string_view kURLWhitePointerValue = "USN-ULW";

// The list's blob when the policy has the key; PolicyError names the value at fault.
std::optional<Bytes> compile_url_list(const Json& policy, std::string_view key);

// The list object a blob holds; DumpError for a blob Corbel refuses.
Json dump_url_list(std::span<const uint8_t> blob, std::string_view key, std::vector<std::string>* notes = nullptr);

}  // namespace sd87c
