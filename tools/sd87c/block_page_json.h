// The HTTP block page base in sd87c's JSON policy: the object under "block_page", compiled into a
// container of its own (one record 48) that the registry file carries under the pointer value
// "USN-HTTPBP", and dumped back from such a blob as Corbel reads it (its last page record, the
// compressed literals inflated).
//
//   "block_page": {
//     "page": [ fragment, ... ],    the rendered list
//     "second": [ ... ], "third": [ ... ]   optional; carried, not rendered
//   }
//
// A fragment: {"text": "..."} literal bytes; {"deflate": "..."} a literal stored as a raw deflate
// stream of the text; {"url": "percent"} or {"url": "html"} the blocked URL escaped that way;
// {"flags": n, "hex": "..."} any other item; null an empty element (skipped by Corbel). A literal
// that is not ASCII is dumped in the last form. Dump notes a blob that compiling its dump does not
// give back (another compressor's streams, bytes of the record that are not read, several records).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "policy.h"

namespace sd87c {

inline constexpr std::string_view kBlockPageName = "block_page";
inline constexpr std::string_view kBlockPagePointerValue = "USN-HTTPBP";

// The base's blob when the policy has one; PolicyError names the value at fault.
std::optional<Bytes> compile_block_page(const Json& policy);

// The base object a blob holds; DumpError for a blob Corbel refuses.
Json dump_block_page(std::span<const uint8_t> blob, std::vector<std::string>* notes = nullptr);

}  // namespace sd87c
