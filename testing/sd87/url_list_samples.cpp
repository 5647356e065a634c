// The URL list samples. See testing/sd87/samples.h.

#include <cstdio>
#include <span>

#include "sd87/url_list_writer.h"
#include "content/compressed_streams.h"
#include "testing/sd87/samples.h"

namespace sd87_testing {

namespace {

using sd87::writer::URLListOptions;
using sd87::writer::URLRule;

// Takes the options by value and returns the copy with a raw-deflate compressor set, so the
// caller's options stay without one.
URLListOptions with_deflate(URLListOptions options) {
  options.deflate = [](std::span<const uint8_t> data) {
    return content_making::compress(data, content_making::StreamFraming::kRawDeflate);
  };
  return options;
}

}  // namespace

NamedSamples sample_url_lists() {
  const std::vector<URLRule> modes = {
      {"c", "e", 0, "/a", kURLRulePathToSlash, 0},
      {"c", "e", 1, "", kURLRulePathAnyUnder, 1},
      {"c", "w.e", 2, "", 0, 0},
      {"co.uk", "abc", 3, "/x", kURLRulePathAnyUnder, 1},
      {"co.uk", "shop", 1, "/cart", 0, 9},
  };
  // Shared by the plain and the compressed variant, so the two differ only in the deflate
  // callback.
  URLListOptions named;
  named.name = u"sample";
  named.information = {{"ads", "first"}, {"tracking", ""}};
  std::vector<URLRule> many;
  // This makes 400 rules for the same pair that differ only in path, "/p0000" to "/p0399"; the
  // 16-byte buffer holds the six characters and the terminator.
  for (int i = 0; i < 400; ++i) {
    char path[16];
    std::snprintf(path, sizeof(path), "/p%04d", i);
    many.push_back({"c", "e", 0, path, 0, 0});
  }
  // Each sample pairs a name with its built bytes; no_entries builds a record with no rule and no
  // options set.
  return {
      {"modes_plain", sd87::writer::url_list_from_rules(modes, named).build()},
      {"modes_compressed", sd87::writer::url_list_from_rules(modes, with_deflate(named)).build()},
      {"rounds_compressed", sd87::writer::url_list_from_rules(many, with_deflate({})).build()},
      {"no_entries", sd87::writer::URLListRecord().build()},
  };
}

}  // namespace sd87_testing
