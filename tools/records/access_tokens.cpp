/*
 * Builds access-token records byte by byte. RecordBuilder collects the user name, level,
 * identifiers, typed items, token id and producer data through chained setters, and build lays
 * them all out in one pass. Each variable-part piece is appended in turn, and the offset where it
 * starts, counted from the start of the variable part, goes into the fixed part. Any length or
 * offset too large for 32 bits throws std::length_error. sid_bytes produces the binary SIDs that
 * typed items carry.
 */
#include "records/access_tokens.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <stdexcept>

#include "common/bytes.h"
#include "corbel/access_tokens.h"

namespace access_token_records {

namespace {

// Every length and offset written into a record passes through here, so an oversized piece throws
// instead of being truncated.
uint32_t to_u32(size_t value) {
  if (value > std::numeric_limits<uint32_t>::max()) throw std::length_error("more than a u32 can count");
  return static_cast<uint32_t>(value);
}

void set_u32(Bytes& record, size_t offset, uint32_t value) { write_le32(record.data() + offset, value); }

}  // namespace

Bytes sid_bytes(uint64_t authority, const std::vector<uint32_t>& sub_authorities) {
  Bytes sid = {1, static_cast<uint8_t>(sub_authorities.size())};
  // The 48-bit authority goes high byte first, so authority 5 gives 00 00 00 00 00 05. The
  // sub-authorities follow as 4 little-endian bytes each, so two of them make a 16-byte SID.
  for (int shift = 40; shift >= 0; shift -= 8) sid.push_back(static_cast<uint8_t>(authority >> shift));
  for (uint32_t sub_authority : sub_authorities) {
    sid.resize(sid.size() + 4);
    write_le32(sid.data() + sid.size() - 4, sub_authority);
  }
  return sid;
}

RecordBuilder& RecordBuilder::user_name(std::u16string_view name, bool terminated) {
  user_name_.clear();
  for (char16_t unit : name) {
    user_name_.resize(user_name_.size() + 2);
    // Each UTF-16 unit becomes two little-endian bytes, so "ab" with its terminator takes 6 bytes.
    write_le16(user_name_.data() + user_name_.size() - 2, unit);
  }
  if (terminated) user_name_.insert(user_name_.end(), 2, 0);
  return *this;
}

RecordBuilder& RecordBuilder::user_name_bytes(Bytes bytes) {
  user_name_ = std::move(bytes);
  return *this;
}

RecordBuilder& RecordBuilder::user_name_last() {
  user_name_last_ = true;
  return *this;
}

RecordBuilder& RecordBuilder::level(uint32_t value) {
  level_ = value;
  return *this;
}

RecordBuilder& RecordBuilder::identifier(const Identifier& identifier) {
  identifiers_.push_back(identifier);
  return *this;
}

RecordBuilder& RecordBuilder::user_sid(Bytes sid) { return item(kAccessTokenItemUserSid, std::move(sid)); }

RecordBuilder& RecordBuilder::item(uint8_t kind, Bytes data) {
  items_.push_back({kind, std::move(data)});
  return *this;
}

RecordBuilder& RecordBuilder::token_id(uint64_t id) {
  token_id_ = id;
  return *this;
}

RecordBuilder& RecordBuilder::producer_data(uint32_t first, uint32_t second) {
  producer_data_[0] = first;
  producer_data_[1] = second;
  return *this;
}

Bytes RecordBuilder::build() const {
  Bytes variable;
  // Appends a piece and returns where it starts within the variable part. An empty piece still
  // gets the current end as its offset.
  auto place = [&variable](const Bytes& piece) {
    const uint32_t offset = to_u32(variable.size());
    variable.insert(variable.end(), piece.begin(), piece.end());
    return offset;
  };

  // When the name goes last it is placed after the items, so its offset stays 0 until then.
  uint32_t name_offset = user_name_last_ ? 0 : place(user_name_);

  std::vector<Identifier> sorted = identifiers_;
  // Sorting makes the stored set independent of call order; duplicate identifiers are kept.
  std::sort(sorted.begin(), sorted.end());
  Bytes identifiers;
  for (const Identifier& identifier : sorted)
    identifiers.insert(identifiers.end(), identifier.begin(), identifier.end());
  const uint32_t identifiers_offset = place(identifiers);

  // The index, then each item: its head {kind, data length, data offset 0, variable size} and data.
  const uint32_t index_offset = place(Bytes(items_.size() * kAccessTokenIndexEntrySize));
  for (size_t n = 0; n < items_.size(); ++n) {
    const Item& item = items_[n];
    const uint32_t data_length = to_u32(item.data.size());
    Bytes head(kAccessTokenItemHeadSize);
    head[kAccessTokenItemKindOffset] = item.kind;
    write_le32(head.data() + kAccessTokenItemDataLengthOffset, data_length);
    write_le32(head.data() + kAccessTokenItemVarSizeOffset, data_length);
    const uint32_t item_offset = place(head);
    place(item.data);
    // Index entry n holds the item's offset, then the length of its head and data together.
    write_le32(variable.data() + index_offset + n * kAccessTokenIndexEntrySize, item_offset);
    write_le32(variable.data() + index_offset + n * kAccessTokenIndexEntrySize + 4,
               kAccessTokenItemHeadSize + data_length);
  }
  // Measured from the index's start to the end of the last item; a name placed last is not
  // counted.
  const uint32_t items_size = to_u32(variable.size() - index_offset);

  if (user_name_last_) name_offset = place(user_name_);

  // A record shorter than the minimum is padded with zeros.
  Bytes record(std::max<size_t>(kAccessTokenRecordFixedSize + variable.size(), kAccessTokenRecordMinSize));
  write_le64(record.data() + offsetof(AccessTokenRecord, token_id), token_id_);
  set_u32(record, offsetof(AccessTokenRecord, level), level_);
  set_u32(record, offsetof(AccessTokenRecord, user_name_length), to_u32(user_name_.size()));
  set_u32(record, offsetof(AccessTokenRecord, user_name_offset), name_offset);
  set_u32(record, offsetof(AccessTokenRecord, identifiers_length), to_u32(identifiers.size()));
  set_u32(record, offsetof(AccessTokenRecord, identifiers_offset), identifiers_offset);
  set_u32(record, offsetof(AccessTokenRecord, items_size), items_size);
  set_u32(record, offsetof(AccessTokenRecord, items_index_offset), index_offset);
  set_u32(record, offsetof(AccessTokenRecord, item_count), to_u32(items_.size()));
  set_u32(record, offsetof(AccessTokenRecord, producer_data), producer_data_[0]);
  set_u32(record, offsetof(AccessTokenRecord, producer_data) + 4, producer_data_[1]);
  std::copy(variable.begin(), variable.end(), record.begin() + kAccessTokenRecordFixedSize);
  return record;
}

}  // namespace access_token_records
