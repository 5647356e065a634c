// The JSON forms of the DoS detector's two lists in an IDSConfig: the service rules (the
// exclusion entries at 109) and the threshold table (at 76), each an array of objects.
//
//   dos_service_rules  [{"rule_id": u32, "family": u16, "protocol": u8, "ports": "first-last"}]
//                      family, protocol and ports are each optional: a rule matches on those it
//                      gives (its flags bits 0, 1 and 2), and one with none matches every packet
//   dos_thresholds     [{"rule_id": u32, "packets": u32, "bytes": u64}], packets and bytes
//                      optional (0 is not checked); rule IDs strictly ascending, since the driver
//                      searches the table by them
//
// A dump shows the whole entries; bytes a field does not carry (a flag bit above 2, a value its
// flag leaves unused, bytes after the last whole entry) make compiling the dump give another blob,
// which the dump notes.
#pragma once

#include <span>
#include <string>

#include "policy.h"

namespace sd87c {

Bytes compile_dos_service_rules(const Json& value, const std::string& path);
Json dump_dos_service_rules(std::span<const uint8_t> bytes);

Bytes compile_dos_thresholds(const Json& value, const std::string& path);
Json dump_dos_thresholds(std::span<const uint8_t> bytes);

}  // namespace sd87c
