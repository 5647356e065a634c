// The IDS signature bases in sd87c's JSON policy: the "ids_bases" object compiles into a container
// of its own, published under the pointer value "USN-IDSSIG" beside the configuration.
//
//   "ids_bases": {"bases": [{"signatures": [...], "automata": [...], "slots": [...]}]}
//
// A signature is an object of named fields (its contents among them); an automaton is its kind,
// its case flag and its patterns, each naming the signature index it reports, compiled by the
// fast-match compiler (tools/fast_match); a slot is {"slot": n, "automaton": n}. The container holds
// one base information record (type 96) and then one base (type 97) per element of "bases". A
// content with the regular-expression option stores PCRE's compiled form of its pattern text.
//
// Dump prints every signature field; an automaton comes back as its kind, case flag and node count
// (an automaton cannot be turned back into its patterns), so the round trip keeps everything but
// the automata's bytes, and a regular expression comes back as its compiled bytes, "pattern_bytes"
// (the compiled form keeps no source text). A signature, content or automaton whose bytes the
// named fields do not give back prints as {"bytes": hex}, and an assignment item of an odd length
// as "slot_bytes".
#pragma once

#include <span>
#include <string>

#include "policy.h"

namespace sd87c {

// The "USN-IDSSIG" container of an "ids_bases" object; PolicyError names `path` and the field.
Bytes compile_ids_bases(const Json& bases, const std::string& path);
// The "ids_bases" object of such a container. DumpError for a blob the walk refuses or a record
// of another type.
Json dump_ids_bases(std::span<const uint8_t> blob);
// True when the blob's first record is a base information or base record.
bool is_ids_bases_blob(std::span<const uint8_t> blob);

}  // namespace sd87c
