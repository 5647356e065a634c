// What the record builders share to lay out the records, and the tests to break them: the sizes of
// an attribute list's header and index entry, and u32 fields read and written in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "common/bytes.h"
#include "corbel/associations.h"
#include "records/associations.h"

namespace association_records {

constexpr size_t kListHeaderBytes = sizeof(AddressAttributeList);
constexpr size_t kIndexEntryBytes = sizeof(AddrAttrIndexEntry);

// The u32 field at `at`, little-endian; std::out_of_range when it does not lie in the bytes.
inline void check_field32(const Bytes& bytes, size_t at) {
  if (at > bytes.size() || bytes.size() - at < 4) throw std::out_of_range("u32 field beyond the bytes");
}
inline void put32(Bytes& bytes, size_t at, uint32_t value) {
  check_field32(bytes, at);
  write_le32(bytes.data() + at, value);
}
inline uint32_t get32(const Bytes& bytes, size_t at) {
  check_field32(bytes, at);
  return read_le32(bytes.data() + at);
}

}  // namespace association_records
