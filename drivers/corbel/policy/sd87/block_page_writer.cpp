// The block page base's fragments.

#include "sd87/block_page_writer.h"

namespace sd87::writer {

// Each fragment is one flags byte followed by the data unchanged, so an item is always 1 +
// data.size() bytes long.
Bytes block_page_fragment(uint8_t flags, std::span<const uint8_t> data) {
  Bytes item;
  item.reserve(1 + data.size());
  item.push_back(flags);
  item.insert(item.end(), data.begin(), data.end());
  return item;
}

Bytes literal_fragment(std::string_view text) {
  // The text's chars are reinterpreted as raw bytes with no terminator added, and the fragment is
  // flagged as a literal.
  return block_page_fragment(kHTTPBlockPageLiteral, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

Bytes compressed_literal_fragment(std::span<const uint8_t> deflated) {
  return block_page_fragment(kHTTPBlockPageLiteral | kHTTPBlockPageCompressed, deflated);
}

Bytes url_fragment(uint8_t kind) { return block_page_fragment(kind); }

}  // namespace sd87::writer
