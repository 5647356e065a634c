// The IDS base samples. See testing/sd87/samples.h.

#include <string>
#include <vector>

#include "sd87/ids_base_writer.h"
#include "fast_match/compiler.h"
#include "testing/sd87/samples.h"

namespace sd87_testing {

namespace {

using sd87::writer::Bytes;
using sd87::writer::IDSBaseRecord;

// The signature samples' records, in their order.
std::vector<Bytes> signature_records() {
  // Copies only the record bytes, dropping the names, in the order sample_ids_signatures gives
  // them, so each base that takes these signatures stores the same records as the signature seeds.
  std::vector<Bytes> records;
  for (const auto& [name, record] : sample_ids_signatures()) records.push_back(record);
  return records;
}

// Compiles the same five patterns for every kind and case setting, so only kind and
// case_insensitive vary between automata. Two patterns share id 1, so the ids run from 0 to 3.
Bytes automaton(uint32_t kind, bool case_insensitive) {
  const fast_match_compiling::Pattern patterns[] = {
      {"USER ", 0}, {"PASS", 1}, {"user", 2}, {"GET /", 3}, {"\xFF\xFE", 1}};
  return fast_match_compiling::compile({patterns, case_insensitive, kind});
}

}  // namespace

NamedSamples sample_ids_bases() {
  const std::vector<Bytes> signatures = signature_records();
  std::vector<Bytes> every_kind;
  // Each kind pushes its case-sensitive automaton first and its case-insensitive one second, so
  // index = 2 × (kind − 1) + (1 if case-insensitive). Index 5 is kind 3 case-insensitive, 6 and 7
  // are kind 4, 9 is kind 5 case-insensitive and 11 is kind 6 case-insensitive, which the
  // assignments below pick.
  for (uint32_t kind = 1; kind <= 6; ++kind) {
    every_kind.push_back(automaton(kind, false));
    every_kind.push_back(automaton(kind, true));
  }
  // slots_emptied_and_unnamed writes its assignment bytes raw. There are nine of them, so after
  // four slot–automaton pairs one byte is left alone.
  return {
      {"empty", IDSBaseRecord().build()},
      {"one_automaton_for_all", IDSBaseRecord()
                                    .signatures(signatures)
                                    .automata({automaton(1, false)})
                                    .assignments({{kIDSBaseAllSlots, 0}})
                                    .build()},
      {"kinds_1_to_3", IDSBaseRecord()
                           .signatures(signatures)
                           .automata(every_kind)
                           .assignments({{0, 0}, {1, 1}, {2, 2}, {3, 5}})
                           .build()},
      {"kinds_4_to_6", IDSBaseRecord()
                           .signatures(signatures)
                           .automata(every_kind)
                           .assignments({{0, 6}, {1, 7}, {2, 9}, {3, 11}})
                           .build()},
      {"slots_emptied_and_unnamed",
       IDSBaseRecord()
           .signatures(signatures)
           .automata({automaton(4, true)})
           .assignment_bytes(Bytes{kIDSBaseAllSlots, 0, 2, kIDSBaseNoAutomaton, 7, 0, 1, 5, 3})
           .build()},
  };
}

}  // namespace sd87_testing
