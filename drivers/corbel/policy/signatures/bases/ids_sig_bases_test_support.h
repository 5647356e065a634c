// What the tests of the IDS signature bases share: value names, signatures and automata to build
// bases from, the publishing of a blob under "USN-IDSSIG", and an owned reference to the current
// object.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/registry.h"
#include "common/bytes.h"
#include "common/objects.h"
#include "corbel/driver.h"
#include "policy/signatures/bases/ids_sig_bases.h"
#include "sd87/ids_base_writer.h"
#include "sd87/stream_rule_writer.h"

namespace ids_bases_testing {

using sd87::writer::Bytes;
using sd87::writer::IDSBaseAssignment;
using sd87::writer::IDSBaseRecord;
using sd87::writer::IDSSigContentRecord;
using sd87::writer::IDSSignatureRecord;

inline constexpr char kFirstName[] = "{00000000-0000-0000-0000-000000000961}";
inline constexpr char kSecondName[] = "{00000000-0000-0000-0000-000000000962}";
inline constexpr char kConfigName[] = "{00000000-0000-0000-0000-000000000963}";

// A raw-stream signature of every direction whose sides pass unconditionally; its identifier's
// first byte is `id`.
inline IDSSignatureRecord base_signature(uint8_t id, const std::string& pattern = "abc") {
  sd87::writer::Identifier identifier{};
  identifier[0] = id;
  return IDSSignatureRecord()
      .id(identifier)
      .parser_kind(1)
      .direction_bits(0xFF)
      .side0_mode(0, 1)
      .side1_mode(0, 1)
      .contents({IDSSigContentRecord().pattern(pattern).options(kIDSSigContentOptionLiteralQuestionMark)});
}

// A case-sensitive full-table automaton of one node, the root, reporting `outputs` on arrival.
inline Bytes root_only_automaton(const std::vector<uint32_t>& outputs, uint32_t flags = 0) {
  Bytes description(16 + 1032 + 4 * outputs.size(), 0);
  write_le32(description.data(), 1);
  write_le32(description.data() + 4, static_cast<uint32_t>(description.size()));
  write_le32(description.data() + 8, flags);
  write_le32(description.data() + 12, 1);
  UCHAR* node = description.data() + 16;
  write_le32(node + 1028, static_cast<uint32_t>(outputs.size()));
  for (size_t i = 0; i < outputs.size(); ++i) write_le32(node + 1032 + 4 * i, outputs[i]);
  return description;
}

// A base of two signatures and two automata, assigned as given.
inline IDSBaseRecord base_with(const std::vector<IDSBaseAssignment>& pairs) {
  return IDSBaseRecord()
      .signatures({base_signature(1).build(), base_signature(2, "xyz").build()})
      .automata({root_only_automaton({0}), root_only_automaton({1})})
      .assignments(pairs);
}

// An owned reference to the current object.
struct Current {
  Current() : bases(IDSSigBases_GetCurrent()) {}
  ~Current() { obj_release(bases); }
  Current(const Current&) = delete;
  Current& operator=(const Current&) = delete;
  IDSSigBases* bases;
};

// Stores the blob under `name` and points "USN-IDSSIG" at it.
inline void publish(const char* name, const Bytes& blob) {
  ASSERT_EQ(platform::registry().put_binary(kCorbelParametersKeyUtf8, name, blob), platform::RegStatus::Ok);
  ASSERT_EQ(platform::registry().put_sz(kCorbelParametersKeyUtf8, "USN-IDSSIG", name), platform::RegStatus::Ok);
}

inline NTSTATUS load(const char* name, const Bytes& blob) {
  publish(name, blob);
  return IDSSigBases_Reload(nullptr, TRUE);
}

}  // namespace ids_bases_testing
