// The block page samples: whole "USN-HTTPBP" blobs.

#include "sd87/block_page_writer.h"
#include "content/compressed_streams.h"
#include "testing/sd87/samples.h"

namespace sd87_testing {

using sd87::writer::block_page_fragment;
using sd87::writer::BlockPageRecord;
using sd87::writer::Bytes;
using sd87::writer::compressed_literal_fragment;
using sd87::writer::ContainerBuilder;
using sd87::writer::literal_fragment;
using sd87::writer::url_fragment;

// Builds four named containers. "page" mixes literal, URL, compressed, empty and block-page
// fragments in one record. "three_lists" adds two numbered lists after the page. "two_records"
// holds two records, and "empty" holds none.
NamedSamples sample_block_pages() {
  const Bytes text = content_making::sample_text(20000);
  // 20000 bytes of sample text, raw-deflated, so the compressed fragment carries a real deflate
  // stream rather than a few bytes.
  const Bytes deflated = content_making::compress(text, content_making::StreamFraming::kRawDeflate);
  return {
      {"page", ContainerBuilder()
                   .add(BlockPageRecord().page(
                       {literal_fragment("<html><body>"), url_fragment(kHTTPBlockPageUrlHtml),
                        compressed_literal_fragment(deflated), url_fragment(kHTTPBlockPageUrlPercent), Bytes{},
                        block_page_fragment(7, Bytes{1, 2, 3}), literal_fragment("</body></html>")}))
                   .build()},
      {"three_lists", ContainerBuilder()
                          .add(BlockPageRecord()
                                   .page({literal_fragment("a")})
                                   .list(1, {url_fragment(kHTTPBlockPageUrlHtml)})
                                   .list(2, {literal_fragment("c"), Bytes{}}))
                          .build()},
      {"two_records", ContainerBuilder()
                          .add(BlockPageRecord().page({literal_fragment("first")}))
                          .add(BlockPageRecord().page({url_fragment(kHTTPBlockPageUrlPercent)}))
                          .build()},
      {"empty", ContainerBuilder().build()},
  };
}

}  // namespace sd87_testing
