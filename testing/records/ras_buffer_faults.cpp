// Broken RAS connections buffers. See testing/records/faults.h.

#include <cstddef>
#include <stdexcept>

#include "common/bytes.h"
#include "corbel/ras_connections.h"
#include "testing/records/faults.h"

namespace ras_testing {

using ras_records::BufferBuilder;
using ras_records::numbered_guid;

namespace {

// Struct sizes, so every offset below follows the declared layout of the header, the index item
// and the fixed part of an entry.
constexpr size_t kHeader = sizeof(RASConnectionsHeader);
constexpr size_t kItem = sizeof(RASConnectionsIndexItem);
constexpr size_t kFixed = sizeof(RASConnectionEntry);

// Within the buffer, by construction.
void put32(Bytes& bytes, size_t at, uint32_t value) { write_le32(bytes.data() + at, value); }
// Little-endian with no bounds check: callers only pass offsets that lie inside the built buffer.
uint32_t get32(const Bytes& bytes, size_t at) { return read_le32(bytes.data() + at); }

// Where the first entry's fixed field `field` lies in the buffer.
size_t first_entry_field(const Bytes& buffer, size_t field) {
  // index_offset counts from the end of the header. The item's offset counts from the same place,
  // so kHeader is added both times.
  const size_t index = kHeader + read_le32(buffer.data() + offsetof(RASConnectionsHeader, index_offset));
  return kHeader + read_le32(buffer.data() + index + offsetof(RASConnectionsIndexItem, offset)) + field;
}

}  // namespace

const std::vector<std::pair<BufferFault, std::string>>& all_faults() {
  // Built once. Each name becomes "fault_" + name in sample_buffers, and None is left out.
  static const std::vector<std::pair<BufferFault, std::string>> faults = {
      {BufferFault::IndexBeyondEnd, "index_beyond_end"},       {BufferFault::IndexCountWraps, "index_count_wraps"},
      {BufferFault::EntryBeyondEnd, "entry_beyond_end"},       {BufferFault::EntryOffsetWraps, "entry_offset_wraps"},
      {BufferFault::EntryTooShort, "entry_too_short"},         {BufferFault::NameBeyondEntry, "name_beyond_entry"},
      {BufferFault::StringOffsetWraps, "string_offset_wraps"},
  };
  return faults;
}

Bytes broken(const BufferBuilder& builder, BufferFault fault) {
  Bytes buffer = builder.build();
  const uint32_t count = get32(buffer, offsetof(RASConnectionsHeader, count));
  // None is allowed on an empty buffer. Every other fault writes into item 0 or item count - 1, so
  // it needs an entry.
  if (fault != BufferFault::None && count == 0) throw std::logic_error("a fault needs an entry");
  const uint32_t data_size = get32(buffer, offsetof(RASConnectionsHeader, data_size));
  // The multiplication is done in size_t, so a large count cannot wrap here the way the
  // IndexCountWraps fault intends it to for a reader.
  const size_t index_bytes = size_t{count} * kItem;
  const size_t first_item = kHeader + get32(buffer, offsetof(RASConnectionsHeader, index_offset));
  const size_t last_item = first_item + (size_t{count} - 1) * kItem;
  switch (fault) {
    case BufferFault::None:
      break;
    case BufferFault::IndexBeyondEnd:
      // Makes index_offset + index_bytes = data_size + 1. For example, data_size 200 and
      // index_bytes 32 give 169, so the index ends at 201.
      put32(buffer, offsetof(RASConnectionsHeader, index_offset), static_cast<uint32_t>(data_size - index_bytes + 1));
      break;
    case BufferFault::IndexCountWraps:
      // Adds 2^29, so multiplying count by an item size of 8 in 32 bits wraps back to the real
      // index size.
      put32(buffer, offsetof(RASConnectionsHeader, count), count + (1u << 29));
      break;
    case BufferFault::EntryBeyondEnd: {
      // Sets the last entry's length so that offset + length ends one byte past data_size. The
      // offset is kept.
      const uint32_t offset = read_le32(buffer.data() + last_item + offsetof(RASConnectionsIndexItem, offset));
      put32(buffer, last_item + offsetof(RASConnectionsIndexItem, length),
            static_cast<uint32_t>(data_size - offset + 1));
      break;
    }
    case BufferFault::EntryOffsetWraps:
      // Any nonzero length added to this offset wraps in 32 bits.
      put32(buffer, first_item + offsetof(RASConnectionsIndexItem, offset), 0xFFFFFFFF);
      break;
    case BufferFault::EntryTooShort:
      // One byte less than the fixed entry struct, so the fixed fields cannot all fit.
      put32(buffer, first_item + offsetof(RASConnectionsIndexItem, length), kFixed - 1);
      break;
    case BufferFault::NameBeyondEntry: {
      // text_area is the part of entry 0 that lies after its fixed struct; name_offset is measured
      // within it.
      const uint32_t text_area =
          read_le32(buffer.data() + first_item + offsetof(RASConnectionsIndexItem, length)) - kFixed;
      const uint32_t offset =
          read_le32(buffer.data() + first_entry_field(buffer, offsetof(RASConnectionEntry, name_offset)));
      // The name then ends one byte past the text area. For example, text_area 40 and name_offset
      // 10 give a length of 31, ending at 41.
      put32(buffer, first_entry_field(buffer, offsetof(RASConnectionEntry, name_length)), text_area - offset + 1);
      break;
    }
    case BufferFault::StringOffsetWraps:
      // The offset 0xFFFFFFFF plus the length 2 wraps in 32 bits to 1.
      put32(buffer, first_entry_field(buffer, offsetof(RASConnectionEntry, string_offset)), 0xFFFFFFFF);
      put32(buffer, first_entry_field(buffer, offsetof(RASConnectionEntry, string_length)), 2);
      break;
  }
  return buffer;
}

std::vector<std::pair<std::string, Bytes>> sample_buffers() {
  // Every fault sample is cut from this two-entry buffer, so both the first and the last index
  // item are present.
  const BufferBuilder two = BufferBuilder()
                                .entry(numbered_guid(1), u"Office VPN", u"vpn.example.org")
                                .entry(numbered_guid(2), u"Dial-up", u"555-0100", false);
  std::vector<std::pair<std::string, Bytes>> samples = {
      {"empty", BufferBuilder().build()},
      {"two_entries", two.build()},
      {"one_guid_twice",
       BufferBuilder().entry(numbered_guid(3), u"first", u"").entry(numbered_guid(3), u"second", u"").build()},
      {"odd_layout", BufferBuilder()
                         .entry_bytes(numbered_guid(4), {0x41}, {})
                         .entry(numbered_guid(5), u"", u"string only")
                         .gap(3)
                         .index_last()
                         .string_first()
                         .build()},
      {"no_data_with_a_count", BufferBuilder(two).no_data().build()},
  };
  for (const auto& [fault, name] : all_faults()) samples.emplace_back("fault_" + name, broken(two, fault));
  return samples;
}

}  // namespace ras_testing
