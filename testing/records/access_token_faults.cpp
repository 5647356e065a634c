// Broken access-token records. See testing/records/faults.h.

#include <cstddef>
#include <stdexcept>

#include "common/bytes.h"
#include "corbel/access_tokens.h"
#include "testing/records/faults.h"

namespace access_token_testing {

using access_token_records::Identifier;
using access_token_records::RecordBuilder;
using access_token_records::sid_bytes;

namespace {

// Record fields are 32-bit little-endian values at the byte offsets of AccessTokenRecord's layout.
void set_u32(Bytes& record, size_t offset, uint32_t value) { write_le32(record.data() + offset, value); }
uint32_t get_u32(const Bytes& record, size_t offset) { return read_le32(record.data() + offset); }

// A fault aimed at a missing piece throws rather than leaving the record sound.
void require(bool present, const char* what) {
  if (!present) throw std::logic_error(std::string("the fault needs ") + what);
}

void break_record(Bytes& record, RecordFault fault) {
  const uint32_t name_length = get_u32(record, offsetof(AccessTokenRecord, user_name_length));
  const uint32_t identifiers_length = get_u32(record, offsetof(AccessTokenRecord, identifiers_length));
  const uint32_t items_size = get_u32(record, offsetof(AccessTokenRecord, items_size));
  const uint32_t index_offset = get_u32(record, offsetof(AccessTokenRecord, items_index_offset));
  // end is the variable part's length, the three pieces summed; every offset the faults write
  // counts from the start of that part, kAccessTokenRecordFixedSize bytes in.
  const uint32_t end = name_length + identifiers_length + items_size;
  uint8_t* variable = record.data() + kAccessTokenRecordFixedSize;
  // The first item: where its head lies in the variable part, and its data's length.
  const bool has_item = get_u32(record, offsetof(AccessTokenRecord, item_count)) > 0;
  // The first index entry holds the first item's offset; both offsets count from the start of the
  // variable part.
  const uint32_t item_offset = has_item ? read_le32(variable + index_offset) : 0;
  // Both stay 0 without an item; the item faults check has_item before using them.
  const uint32_t data_length = has_item ? read_le32(variable + item_offset + kAccessTokenItemDataLengthOffset) : 0;
  switch (fault) {
    case RecordFault::None:
      return;
    case RecordFault::UserNameBeyondEnd:
      require(name_length > 0, "a user name");
      // Example: a 10-byte name in a 40-byte variable part gets offset 31 and ends at 41.
      return set_u32(record, offsetof(AccessTokenRecord, user_name_offset), end - name_length + 1);
    case RecordFault::UserNameOffsetWraps:
      require(name_length > 0, "a user name");
      return set_u32(record, offsetof(AccessTokenRecord, user_name_offset), 0xFFFFFFFF);
    case RecordFault::IdentifiersBeyondEnd:
      require(identifiers_length > 0, "identifiers");
      return set_u32(record, offsetof(AccessTokenRecord, identifiers_offset), end - identifiers_length + 1);
    case RecordFault::ItemListBeyondEnd:
      require(items_size > 0, "typed items");
      return set_u32(record, offsetof(AccessTokenRecord, items_index_offset), end - items_size + 1);
    case RecordFault::IndexBeyondEnd:
      // The division rounds down, so adding one always passes the end. With end 42, the index at
      // 24 and 8-byte entries, 18 / 8 + 1 = 3 entries, which end at 48.
      return set_u32(record, offsetof(AccessTokenRecord, item_count),
                     (end - index_offset) / kAccessTokenIndexEntrySize + 1);
    case RecordFault::IndexCountWraps:
      return set_u32(record, offsetof(AccessTokenRecord, item_count), 1u << 29);
    case RecordFault::ItemHeadBeyondEnd:
      require(has_item, "a typed item");
      // Only the first index entry moves; the item's bytes stay where they were.
      return write_le32(variable + index_offset, end - (kAccessTokenItemHeadSize - 1));
    case RecordFault::ItemDataBeyondEnd:
      require(has_item && data_length > 0, "a typed item with data");
      // The value counts the data offset from the end of the item's head, so head start + head
      // size + offset + data length comes to end + 1.
      return write_le32(variable + item_offset + kAccessTokenItemDataOffsetOffset,
                        end + 1 - (item_offset + kAccessTokenItemHeadSize + data_length));
    case RecordFault::ItemDataOffsetWraps:
      require(has_item && data_length > 0, "a typed item with data");
      return write_le32(variable + item_offset + kAccessTokenItemDataOffsetOffset, 0xFFFFFFFF);
    case RecordFault::SizesWrap:
      // Example: name 26 and identifiers 5 become 0x8000001A and 0x80000005, whose 32-bit sum is
      // 31 again.
      set_u32(record, offsetof(AccessTokenRecord, user_name_length), name_length + 0x80000000u);
      return set_u32(record, offsetof(AccessTokenRecord, identifiers_length), identifiers_length + 0x80000000u);
  }
  // Reached only for a value outside the named cases, since each case returns.
  throw std::logic_error("unknown fault");
}

}  // namespace

// Built once on the first call; None is left out, so each entry breaks something.
const std::vector<std::pair<RecordFault, std::string>>& all_faults() {
  static const std::vector<std::pair<RecordFault, std::string>> faults = {
      {RecordFault::UserNameBeyondEnd, "user_name_beyond_end"},
      {RecordFault::UserNameOffsetWraps, "user_name_offset_wraps"},
      {RecordFault::IdentifiersBeyondEnd, "identifiers_beyond_end"},
      {RecordFault::ItemListBeyondEnd, "item_list_beyond_end"},
      {RecordFault::IndexBeyondEnd, "index_beyond_end"},
      {RecordFault::IndexCountWraps, "index_count_wraps"},
      {RecordFault::ItemHeadBeyondEnd, "item_head_beyond_end"},
      {RecordFault::ItemDataBeyondEnd, "item_data_beyond_end"},
      {RecordFault::ItemDataOffsetWraps, "item_data_offset_wraps"},
      {RecordFault::SizesWrap, "sizes_wrap"},
  };
  return faults;
}

// Builds afresh on each call, so one builder serves every fault.
Bytes broken(const RecordBuilder& record, RecordFault fault) {
  Bytes bytes = record.build();
  break_record(bytes, fault);
  return bytes;
}

// The faults are applied to full, whose user name, identifiers and item with data meet every
// require above; a missing piece would throw here.
std::vector<std::pair<std::string, Bytes>> sample_records() {
  const Identifier group_a = {0x10, 0x20, 0x30};
  const Identifier group_b = {0x01, 0x02};
  const RecordBuilder full = RecordBuilder()
                                 .user_name(u"CONTOSO\\alice")
                                 .level(3)
                                 .identifier(group_a)
                                 .identifier(group_b)
                                 .user_sid(sid_bytes(5, {21, 1004, 2003, 1001}))
                                 .item(7, {0xAA, 0xBB})
                                 .producer_data(0x11111111, 0x22222222);
  std::vector<std::pair<std::string, Bytes>> samples = {
      {"empty", RecordBuilder().build()},
      {"name_only", RecordBuilder().user_name(u"alice").build()},
      {"full", full.build()},
      {"name_last_unterminated",
       RecordBuilder().user_sid(sid_bytes(5, {18})).user_name(u"bob", false).user_name_last().build()},
  };
  // Each fault sample is named fault_ plus its table name, such as fault_sizes_wrap.
  for (const auto& [fault, name] : all_faults()) samples.emplace_back("fault_" + name, broken(full, fault));
  return samples;
}

}  // namespace access_token_testing
