// Builders of the records of the IDS signature bases container ("USN-IDSSIG"): the base
// information record (type 96) and a base (type 97) with its signatures, its fast-match automaton
// descriptions and its slot assignments.
//
//   ContainerBuilder().add(IDSBaseInformationRecord())
//                     .add(IDSBaseRecord().signatures({signature.build()})
//                                         .automata({description})
//                                         .assignments({{kIDSBaseAllSlots, 0}}))
//                     .build();
//
// A new base is zeroed: no signature, no automaton, no assignment. The descriptions are carried as
// bytes; the automaton compiler of the tests makes them.
//
// Ordinary C++: values, std::vector, exceptions for misuse.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "sd87/writer.h"

namespace sd87::writer {

// Record type 96, zeroed: checked against its layout and otherwise not read.
class IDSBaseInformationRecord : public NamedRecord<IDSBaseInformationRecord> {
 public:
  static constexpr uint8_t kType = IDS_BASES_INFORMATION;

  IDSBaseInformationRecord() : NamedRecord(kLayoutIDSBaseInformation) {}
};

// One slot assignment: a direction kind (0 to 3, or kIDSBaseAllSlots) and an automaton index (or
// kIDSBaseNoAutomaton).
struct IDSBaseAssignment {
  uint8_t slot;
  uint8_t automaton;
};

// Record type 97.
class IDSBaseRecord : public NamedRecord<IDSBaseRecord> {
 public:
  static constexpr uint8_t kType = IDS_BASES_BASE;

  IDSBaseRecord() : NamedRecord(kLayoutIDSBase) {}

  // The signature records (IDSSignatureRecord payloads) as the array at 65, in order; replaces
  // earlier ones.
  IDSBaseRecord& signatures(const std::vector<Bytes>& records) { return array(kIDSBaseSignaturesRef, records), *this; }
  // The automaton descriptions as the array at 77, in index order.
  IDSBaseRecord& automata(const std::vector<Bytes>& descriptions) {
    return array(kIDSBaseAutomataRef, descriptions), *this;
  }
  // The pairs, in order, as the item at 89.
  IDSBaseRecord& assignments(const std::vector<IDSBaseAssignment>& pairs);
  // The item at 89 as it is (an odd length included).
  IDSBaseRecord& assignment_bytes(std::span<const uint8_t> bytes) { return with_blob(kIDSBaseAssignmentsRef, bytes); }
};

}  // namespace sd87::writer
