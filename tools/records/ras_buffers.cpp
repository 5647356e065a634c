#include "records/ras_buffers.h"

#include <cstddef>
#include <cstring>
#include <stdexcept>

#include "common/bytes.h"

namespace ras_records {

namespace {

constexpr size_t kHeader = sizeof(RASConnectionsHeader);
constexpr size_t kItem = sizeof(RASConnectionsIndexItem);
constexpr size_t kFixed = sizeof(RASConnectionEntry);

// Within the buffer, by construction.
void put32(Bytes& bytes, size_t at, uint32_t value) { write_le32(bytes.data() + at, value); }

Bytes text_bytes(std::u16string_view text, bool trailing_nul) {
  Bytes bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<uint8_t>(c));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  if (trailing_nul) bytes.insert(bytes.end(), 2, 0);
  return bytes;
}

// Where the first entry's fixed field `field` lies in the buffer.
size_t first_entry_field(const Bytes& buffer, size_t field) {
  const size_t index = kHeader + read_le32(buffer.data() + offsetof(RASConnectionsHeader, index_offset));
  return kHeader + read_le32(buffer.data() + index + offsetof(RASConnectionsIndexItem, offset)) + field;
}

}  // namespace

GUID numbered_guid(uint32_t n) {
  GUID guid{n, 0x5241, static_cast<uint16_t>(0x5300 + n), {}};
  for (int i = 0; i < 8; ++i) guid.Data4[i] = static_cast<uint8_t>(n + i);
  return guid;
}

const std::vector<std::pair<BufferFault, std::string>>& all_faults() {
  static const std::vector<std::pair<BufferFault, std::string>> faults = {
      {BufferFault::IndexBeyondEnd, "index_beyond_end"},       {BufferFault::IndexCountWraps, "index_count_wraps"},
      {BufferFault::EntryBeyondEnd, "entry_beyond_end"},       {BufferFault::EntryOffsetWraps, "entry_offset_wraps"},
      {BufferFault::EntryTooShort, "entry_too_short"},         {BufferFault::NameBeyondEntry, "name_beyond_entry"},
      {BufferFault::StringOffsetWraps, "string_offset_wraps"},
  };
  return faults;
}

BufferBuilder& BufferBuilder::entry(const GUID& guid, std::u16string_view name, std::u16string_view string,
                                    bool trailing_nul) {
  return entry_bytes(guid, text_bytes(name, trailing_nul), text_bytes(string, trailing_nul));
}

BufferBuilder& BufferBuilder::entry_bytes(const GUID& guid, Bytes name, Bytes string) {
  entries_.push_back({guid, std::move(name), std::move(string)});
  return *this;
}

BufferBuilder& BufferBuilder::gap(uint32_t bytes) {
  gap_ = bytes;
  return *this;
}

BufferBuilder& BufferBuilder::index_last() {
  index_last_ = true;
  return *this;
}

BufferBuilder& BufferBuilder::string_first() {
  string_first_ = true;
  return *this;
}

BufferBuilder& BufferBuilder::no_data() {
  no_data_ = true;
  return *this;
}

Bytes BufferBuilder::build(BufferFault fault) const {
  if (fault != BufferFault::None && entries_.empty()) throw std::logic_error("a fault needs an entry");
  const size_t index_bytes = entries_.size() * kItem;
  size_t entry_bytes = 0;
  for (const Entry& entry : entries_) entry_bytes += gap_ + kFixed + entry.name.size() + entry.string.size();
  const size_t data_size = no_data_ ? 0 : index_bytes + entry_bytes;

  Bytes buffer(kHeader + index_bytes + entry_bytes);
  const size_t index = index_last_ ? entry_bytes : 0;
  put32(buffer, offsetof(RASConnectionsHeader, data_size), static_cast<uint32_t>(data_size));
  put32(buffer, offsetof(RASConnectionsHeader, index_offset), static_cast<uint32_t>(index));
  put32(buffer, offsetof(RASConnectionsHeader, count), static_cast<uint32_t>(entries_.size()));
  size_t at = (index_last_ ? 0 : index_bytes) + gap_;
  for (size_t n = 0; n < entries_.size(); ++n) {
    const Entry& entry = entries_[n];
    const size_t length = kFixed + entry.name.size() + entry.string.size();
    put32(buffer, kHeader + index + n * kItem + offsetof(RASConnectionsIndexItem, offset), static_cast<uint32_t>(at));
    put32(buffer, kHeader + index + n * kItem + offsetof(RASConnectionsIndexItem, length),
          static_cast<uint32_t>(length));
    const size_t fixed = kHeader + at;
    std::memcpy(buffer.data() + fixed, &entry.guid, sizeof(GUID));
    const size_t name_offset = string_first_ ? entry.string.size() : 0;
    const size_t string_offset = string_first_ ? 0 : entry.name.size();
    put32(buffer, fixed + offsetof(RASConnectionEntry, name_length), static_cast<uint32_t>(entry.name.size()));
    put32(buffer, fixed + offsetof(RASConnectionEntry, name_offset), static_cast<uint32_t>(name_offset));
    put32(buffer, fixed + offsetof(RASConnectionEntry, string_length), static_cast<uint32_t>(entry.string.size()));
    put32(buffer, fixed + offsetof(RASConnectionEntry, string_offset), static_cast<uint32_t>(string_offset));
    std::copy(entry.name.begin(), entry.name.end(),
              buffer.begin() + static_cast<ptrdiff_t>(fixed + kFixed + name_offset));
    std::copy(entry.string.begin(), entry.string.end(),
              buffer.begin() + static_cast<ptrdiff_t>(fixed + kFixed + string_offset));
    at += length + gap_;
  }
  if (no_data_) buffer.resize(kHeader);

  const size_t first_item = kHeader + index;
  const size_t last_item = first_item + (entries_.size() - 1) * kItem;
  switch (fault) {
    case BufferFault::None:
      break;
    case BufferFault::IndexBeyondEnd:
      put32(buffer, offsetof(RASConnectionsHeader, index_offset), static_cast<uint32_t>(data_size - index_bytes + 1));
      break;
    case BufferFault::IndexCountWraps:
      put32(buffer, offsetof(RASConnectionsHeader, count), static_cast<uint32_t>(entries_.size() + (1u << 29)));
      break;
    case BufferFault::EntryBeyondEnd: {
      const uint32_t offset = read_le32(buffer.data() + last_item + offsetof(RASConnectionsIndexItem, offset));
      put32(buffer, last_item + offsetof(RASConnectionsIndexItem, length),
            static_cast<uint32_t>(data_size - offset + 1));
      break;
    }
    case BufferFault::EntryOffsetWraps:
      put32(buffer, first_item + offsetof(RASConnectionsIndexItem, offset), 0xFFFFFFFF);
      break;
    case BufferFault::EntryTooShort:
      put32(buffer, first_item + offsetof(RASConnectionsIndexItem, length), kFixed - 1);
      break;
    case BufferFault::NameBeyondEntry: {
      const uint32_t text_area =
          read_le32(buffer.data() + first_item + offsetof(RASConnectionsIndexItem, length)) - kFixed;
      const uint32_t offset =
          read_le32(buffer.data() + first_entry_field(buffer, offsetof(RASConnectionEntry, name_offset)));
      put32(buffer, first_entry_field(buffer, offsetof(RASConnectionEntry, name_length)), text_area - offset + 1);
      break;
    }
    case BufferFault::StringOffsetWraps:
      put32(buffer, first_entry_field(buffer, offsetof(RASConnectionEntry, string_offset)), 0xFFFFFFFF);
      put32(buffer, first_entry_field(buffer, offsetof(RASConnectionEntry, string_length)), 2);
      break;
  }
  return buffer;
}

EntryView read_entry(const RASConnectionEntry* entry) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(entry);
  const uint8_t* texts = bytes + kFixed;
  EntryView view;
  std::memcpy(&view.guid, bytes, sizeof(GUID));
  const uint8_t* name = texts + read_le32(bytes + offsetof(RASConnectionEntry, name_offset));
  const uint8_t* string = texts + read_le32(bytes + offsetof(RASConnectionEntry, string_offset));
  view.name.assign(name, name + read_le32(bytes + offsetof(RASConnectionEntry, name_length)));
  view.string.assign(string, string + read_le32(bytes + offsetof(RASConnectionEntry, string_length)));
  return view;
}

std::u16string utf16(const Bytes& text) {
  std::u16string characters;
  for (size_t at = 0; at + 1 < text.size(); at += 2) {
    characters.push_back(static_cast<char16_t>(text[at] | (text[at + 1] << 8)));
  }
  return characters;
}

std::vector<std::pair<std::string, Bytes>> sample_buffers() {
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
  for (const auto& [fault, name] : all_faults()) samples.emplace_back("fault_" + name, two.build(fault));
  return samples;
}

}  // namespace ras_records
