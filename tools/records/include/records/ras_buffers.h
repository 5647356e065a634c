// Builders of the RAS connections buffers an outside driver pushes (RASConnections_Update), for
// the tests, the fuzz seeds, the peers' double and nphost: entries of a GUID, a name and a string,
// laid out with the index before or after them; and a reader of the entries Corbel hands out. The
// broken forms Corbel refuses are the tests', testing/records/faults.h.
//
// The offsets come from the exported header (corbel/ras_connections.h), which Corbel reads too.
// Ordinary C++: values, std::vector, exceptions for misuse.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corbel/ras_connections.h"

namespace ras_records {

using Bytes = std::vector<uint8_t>;

// A GUID told apart by `n`: {n, 0x5241, 0x5300 + n, 8 bytes counting up from n}.
GUID numbered_guid(uint32_t n);

class BufferBuilder {
 public:
  // An entry whose texts are the UTF-16 of `name` and `string`, each with a NUL character after
  // it unless `trailing_nul` is false (an empty text then has length 0).
  BufferBuilder& entry(const GUID& guid, std::u16string_view name, std::u16string_view string,
                       bool trailing_nul = true);
  // An entry whose texts are these bytes (odd lengths, lengths 0 and 1).
  BufferBuilder& entry_bytes(const GUID& guid, Bytes name, Bytes string);
  // Bytes before each entry (an odd count puts entries at offsets that are not multiples of 4).
  BufferBuilder& gap(uint32_t bytes);
  // The index after the entries instead of before them (a non-zero index offset).
  BufferBuilder& index_last();
  // The string before the name in each text area (a non-zero name offset).
  BufferBuilder& string_first();
  // Data size 0 with the count of the entries: the buffer is its header alone, a list without
  // entries whatever its count says (sound).
  BufferBuilder& no_data();

  // The header, then the data.
  Bytes build() const;

 private:
  struct Entry {
    GUID guid;
    Bytes name;
    Bytes string;
  };
  std::vector<Entry> entries_;
  uint32_t gap_ = 0;
  bool index_last_ = false;
  bool string_first_ = false;
  bool no_data_ = false;
};

// The buffer's bytes as the export takes them.
inline const RASConnectionsHeader* as_buffer(const Bytes& bytes) {
  return reinterpret_cast<const RASConnectionsHeader*>(bytes.data());
}

// An entry as a reader sees it, its texts as their bytes.
struct EntryView {
  GUID guid;
  Bytes name;
  Bytes string;
};

// Reads an entry of a list Corbel hands out, wherever it lies.
EntryView read_entry(const RASConnectionEntry* entry);

// A text's bytes as UTF-16 (an odd last byte dropped).
std::u16string utf16(const Bytes& text);

}  // namespace ras_records
