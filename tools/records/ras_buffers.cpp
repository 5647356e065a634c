/*
 * Builds and reads RAS connections buffers made of a header, an index of offset-and-length items,
 * and entries that each hold the fixed RASConnectionEntry part followed by two texts.
 * BufferBuilder collects entries and layout switches. build() sizes the buffer once from them,
 * then writes each index item, the entry's fixed part and its texts, with every u32 field
 * little-endian. read_entry follows an entry's own text offsets the other way, and utf16 turns the
 * text bytes back into characters.
 */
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

// Each character is written low byte first: u"A" gives 41 00, or 41 00 00 00 with the NUL. An
// empty text without the NUL gives no bytes.
Bytes text_bytes(std::u16string_view text, bool trailing_nul) {
  Bytes bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<uint8_t>(c));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  if (trailing_nul) bytes.insert(bytes.end(), 2, 0);
  return bytes;
}

}  // namespace

GUID numbered_guid(uint32_t n) {
  // numbered_guid(2) gives Data1 2, Data3 0x5302 and Data4 bytes 2 through 9. Both Data3 and the
  // Data4 bytes wrap through their casts for large n.
  GUID guid{n, 0x5241, static_cast<uint16_t>(0x5300 + n), {}};
  for (int i = 0; i < 8; ++i) guid.Data4[i] = static_cast<uint8_t>(n + i);
  return guid;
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

Bytes BufferBuilder::build() const {
  const size_t index_bytes = entries_.size() * kItem;
  size_t entry_bytes = 0;
  // Every entry counts the gap that comes before it, so a gap of 3 with two entries adds 6 bytes.
  for (const Entry& entry : entries_) entry_bytes += gap_ + kFixed + entry.name.size() + entry.string.size();
  // no_data writes 0 here, but the whole buffer is still filled below and is only cut back at the
  // end.
  const size_t data_size = no_data_ ? 0 : index_bytes + entry_bytes;

  Bytes buffer(kHeader + index_bytes + entry_bytes);
  // Offsets count from the end of the header. With index_last, the index comes after every entry
  // and its gap.
  const size_t index = index_last_ ? entry_bytes : 0;
  put32(buffer, offsetof(RASConnectionsHeader, data_size), static_cast<uint32_t>(data_size));
  put32(buffer, offsetof(RASConnectionsHeader, index_offset), static_cast<uint32_t>(index));
  put32(buffer, offsetof(RASConnectionsHeader, count), static_cast<uint32_t>(entries_.size()));
  // The first entry starts after its own gap, and also after the index when the index comes first.
  size_t at = (index_last_ ? 0 : index_bytes) + gap_;
  for (size_t n = 0; n < entries_.size(); ++n) {
    const Entry& entry = entries_[n];
    const size_t length = kFixed + entry.name.size() + entry.string.size();
    put32(buffer, kHeader + index + n * kItem + offsetof(RASConnectionsIndexItem, offset), static_cast<uint32_t>(at));
    put32(buffer, kHeader + index + n * kItem + offsetof(RASConnectionsIndexItem, length),
          static_cast<uint32_t>(length));
    const size_t fixed = kHeader + at;
    std::memcpy(buffer.data() + fixed, &entry.guid, sizeof(GUID));
    // Text offsets count from the end of the fixed part, which is how read_entry reads them. With
    // string_first, the string is at 0 and the name follows it.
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
    // Adds the next entry's gap, so each entry is preceded by gap bytes and none trail the last
    // entry.
    at += length + gap_;
  }
  // The buffer is cut to the header only after the loop, so the count written above stays and only
  // the data is dropped.
  if (no_data_) buffer.resize(kHeader);
  return buffer;
}

// Everything is read relative to the entry itself, so this works wherever the entry lies and
// whichever text comes first. Lengths and offsets are taken as the entry states them.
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
  // Characters are read in byte pairs with the low byte first; 3 bytes give one character and the
  // last byte is dropped.
  for (size_t at = 0; at + 1 < text.size(); at += 2) {
    characters.push_back(static_cast<char16_t>(text[at] | (text[at + 1] << 8)));
  }
  return characters;
}

}  // namespace ras_records
