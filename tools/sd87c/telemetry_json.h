// The telemetry bases in sd87c's JSON policy: the object under "telemetry", compiled into a
// container of its own (an information record, then one record per address list and per DNS
// list) that the registry file carries under the pointer value "USN-WINTM", and dumped back from
// such a blob as Corbel reads it.
//
//   "telemetry": {
//     "address_lists": [
//       {"name": "hosts",
//        "addresses": ["192.0.2.1", "2001:db8::1"],            IPv4 or IPv6, in order per family
//        "ranges": ["198.51.100.0-198.51.100.255", "2001:db8:1::-2001:db8:1::ffff"]}
//     ],
//     "dns_lists": [
//       {"name": "names",                                        at least one byte
//        "form": "tails",                                        or "chains" (sd87/telemetry_writer.h)
//        "names": [{"name": "example", "flags": ["exact", "end"]}, ...]}
//     ]
//   }
//
// A name's flags are "exact" (it matches itself) and "end" (it matches the end of a longer name),
// or a u8 when other bits are set. Texts are 8-bit: characters U+0000 to U+00FF, one byte each.
// Dump gives the addresses IPv4 first, the ranges likewise, and the names in the trie's order (by
// reversed name), the order compiling keeps; it notes a blob that compiling its dump does not give
// back.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "policy.h"

namespace sd87c {

inline constexpr std::string_view kTelemetryName = "telemetry";
inline constexpr std::string_view kTelemetryPointerValue = "USN-WINTM";

// The base's blob when the policy has the key; PolicyError names the value at fault.
std::optional<Bytes> compile_telemetry(const Json& policy);

// The base object a blob holds; DumpError for a blob Corbel refuses.
Json dump_telemetry(std::span<const uint8_t> blob, std::vector<std::string>* notes = nullptr);

// Whether the blob is a telemetry container: its first record is one of the base's types.
bool is_telemetry_blob(std::span<const uint8_t> blob);

}  // namespace sd87c
