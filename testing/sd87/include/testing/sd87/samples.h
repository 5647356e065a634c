// The builders' samples that seed the fuzz targets of the access-rule loader (the payloads of
// type-2 records, fuzz/corpus/access_rule/), of the stream-rule loader and the signature check,
// and of the expression loader (stored trees,
// fuzz/corpus/expression/). Each is sound: the loaders take it. The loaders' tests hold the seed
// files equal to these, so a change of a builder or of a format reaches the fuzzers.
//
// Ordinary C++.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "sd87/writer.h"

namespace sd87_testing {

using NamedSamples = std::vector<std::pair<std::string, sd87::writer::Bytes>>;

// Access-rule records: the least a rule holds, a rule of a service registered on load, one with
// every condition and its RuleActions block, and one whose texts take the loader's edge paths (a
// service name that fills its field, unterminated patterns of an odd byte count).
NamedSamples sample_access_rules();

// The records of the authentication-rule, server-policy and translation-rule loaders, each led by
// one byte that names its type (3, 4 or 5), as their common fuzz target reads its inputs: a
// mandatory rule with both parameter blocks and object names, a rule of swapped conditions without
// blocks, a current policy and one with variable data, a translation rule with every reference
// and one without RuleActions.
NamedSamples sample_auth_and_translation_records();

// Stream filtration rules (payloads of type-6 records): a plain rule of one pattern, a rule of
// "*"-separated case-insensitive pieces with "?" wildcards over both address families, and rules
// the conversion turns into no signature (no direction, an empty condition list, "**").
NamedSamples sample_stream_rules();

// IDS signature records: one content, three contents with their limits and a text, a signature
// without content search, and one whose sides are unconditional or take internal and external
// addresses.
NamedSamples sample_ids_signatures();

// IDS base records (payloads of type-97 records of the "USN-IDSSIG" container): a base with
// nothing, the signature samples with one automaton for every slot, an automaton of each kind in
// both cases over the slots, and assignments that empty slots, name no slot or end in half a pair.
// The automata come from the fast-match compiler (tools/fast_match).
NamedSamples sample_ids_bases();
// Packet-signature bases (whole "USN-PKTSIG" blobs): two rules with their summary, a summary of
// items the total counts and items it does not, and an empty base.
NamedSamples sample_pkt_signature_bases();
// Block page bases (whole "USN-HTTPBP" blobs): a page of every fragment kind with a compressed
// literal and an empty element, a record with all three lists, two records, and an empty base.
NamedSamples sample_block_pages();

// Telemetry bases (whole "USN-WINTM" blobs): two address lists that overlap, a DNS list in each
// stored form, all of them with an empty DNS list between them, and an empty base.
NamedSamples sample_telemetry_bases();

// URL list records (payloads of type-33 records of the "USN-ULB" and "USN-ULW" containers): a
// list of every domain mode and path bit over two suffixes with rule information, the same rules
// in compressed blocks, one compressed block whose rules span the inflater's rounds, and a record
// without suffix entries.
NamedSamples sample_url_lists();

// IP list bases (whole "USN-ILBW" blobs): a black and a white list over both families with their
// information record, black lists whose ranges overlap (IPv6 ones across the 64-bit halves and up
// to all ones), more lists than the information record announced, arrays with trailing parts
// shorter than an element, a list without addresses, and an empty base.
NamedSamples sample_ip_lists();

// Stored trees: operators of every argument shape, constants of every type, lazy operators with
// absent slots, and variables and calls.
NamedSamples sample_expressions();

}  // namespace sd87_testing
