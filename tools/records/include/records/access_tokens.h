// AccessTokenRecord builder, for the tests, the fuzz seeds and the benchmarks: records from a user
// name, a level, identifiers, user SID items and other typed items, laid out as a producer lays
// them out (the user name, the identifier set, then the typed-item list: its index, then the
// items). The broken forms Corbel refuses are the tests', testing/records/faults.h.
//
// The offsets come from the exported header (corbel/access_tokens.h), which Corbel's checks read
// too. Ordinary C++: values, std::vector, exceptions for misuse.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace access_token_records {

using Bytes = std::vector<uint8_t>;
using Identifier = std::array<uint8_t, 16>;

// The bytes of a binary SID: revision 1, the authority, the sub-authorities.
Bytes sid_bytes(uint64_t authority, const std::vector<uint32_t>& sub_authorities);

class RecordBuilder {
 public:
  // The user name's UTF-16 units and, when `terminated`, a zero character.
  RecordBuilder& user_name(std::u16string_view name, bool terminated = true);
  // The user name's bytes as they are (odd lengths, a partial last unit).
  RecordBuilder& user_name_bytes(Bytes bytes);
  // Puts the user name after the typed-item list instead of first, where it may start at an odd
  // offset.
  RecordBuilder& user_name_last();
  RecordBuilder& level(uint32_t value);
  // Identifiers are written in ascending bytewise order, whatever order they come in.
  RecordBuilder& identifier(const Identifier& identifier);
  // A typed item of kind 1.
  RecordBuilder& user_sid(Bytes sid);
  RecordBuilder& item(uint8_t kind, Bytes data);
  // Bytes 0-7, which Corbel ignores on input, and bytes 40-47, which it carries.
  RecordBuilder& token_id(uint64_t id);
  RecordBuilder& producer_data(uint32_t first, uint32_t second);

  // The record: the fixed part and the variable part, and zeros up to 56 bytes.
  Bytes build() const;

 private:
  struct Item {
    uint8_t kind;
    Bytes data;
  };

  Bytes user_name_;
  bool user_name_last_ = false;
  uint32_t level_ = 0;
  std::vector<Identifier> identifiers_;
  std::vector<Item> items_;
  uint64_t token_id_ = 0;
  uint32_t producer_data_[2] = {};
};

}  // namespace access_token_records
