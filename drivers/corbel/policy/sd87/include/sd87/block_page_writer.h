// Builders of the HTTP block page base ("USN-HTTPBP"): its page record (type 48) and the fragments
// of its lists:
//
//   ContainerBuilder()
//       .add(BlockPageRecord().page({literal_fragment("<p>"), url_fragment(kHTTPBlockPageUrlHtml)}))
//       .build();
//
// A compressed literal carries a raw deflate stream the caller made. Ordinary C++: values,
// std::vector, exceptions for misuse.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "sd87/writer.h"

namespace sd87::writer {

// A fragment item: the flags byte, then the data.
Bytes block_page_fragment(uint8_t flags, std::span<const uint8_t> data = {});
Bytes literal_fragment(std::string_view text);
// `deflated` is a raw deflate stream (no zlib or gzip header).
Bytes compressed_literal_fragment(std::span<const uint8_t> deflated);
// kHTTPBlockPageUrlPercent or kHTTPBlockPageUrlHtml.
Bytes url_fragment(uint8_t kind);

class BlockPageRecord : public NamedRecord<BlockPageRecord> {
 public:
  static constexpr uint8_t kType = HTTP_BLOCK_PAGE_RECORD;
  BlockPageRecord() : NamedRecord(kLayoutHTTPBlockPage) {}

  // The rendered list; an empty item is skipped by the base.
  BlockPageRecord& page(const std::vector<Bytes>& fragments) { return list(0, fragments); }
  // The second and third lists, carried by the base.
  BlockPageRecord& list(uint32_t index, const std::vector<Bytes>& fragments) {
    array(kHTTPBlockPageListRefs[index], fragments);
    return *this;
  }
};

}  // namespace sd87::writer
