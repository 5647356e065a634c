// The packet-signature base in sd87c's JSON policy: the object under "PktSignatures", compiled into
// a container of its own (records 2 and 64) that the registry file carries under the pointer value
// "USN-PKTSIG", and dumped back from such a blob as Corbel reads it.
//
//   "PktSignatures": {
//     "AccessRules": [ rule objects as in "AccessRules", each with its "RuleActions" ],
//     "summaries": [ [12, 7], [3] ],   one summary record per array, one counted item per number
//     "signature_total": 22            optional on compile (it must be the sum); dump prints it
//   }
//
// The rules come first in the blob, then the summaries. Dump notes a blob that compiling its dump
// does not give back (items that are not 37 bytes, records in another order).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "policy.h"

namespace sd87c {

inline constexpr std::string_view kPktSignaturesName = "PktSignatures";
inline constexpr std::string_view kPktSignaturesPointerValue = "USN-PKTSIG";

// The base's blob when the policy has one; PolicyError names the value at fault.
std::optional<Bytes> compile_pkt_signatures(const Json& policy);

// The base object a blob holds; DumpError for a blob Corbel refuses.
Json dump_pkt_signatures(std::span<const uint8_t> blob, std::vector<std::string>* notes = nullptr);

}  // namespace sd87c
