// The builders' samples that seed the fuzz targets of the access-rule loader (the payloads of
// type-2 records, fuzz/corpus/access_rule/) and of the expression loader (stored trees,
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

// Stored trees: operators of every argument shape, constants of every type, lazy operators with
// absent slots, and variables and calls.
NamedSamples sample_expressions();

}  // namespace sd87_testing
