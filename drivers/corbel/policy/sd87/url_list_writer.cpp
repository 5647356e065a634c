// The URL list record builders. See sd87/url_list_writer.h.

#include "sd87/url_list_writer.h"

#include <algorithm>
#include <map>
#include <stdexcept>

namespace sd87::writer {

namespace {

// Returns the text after the last dot, or the whole text when there is no dot; "a.b.c" gives "c",
// "c" gives "c", and "a." gives an empty label.
std::string last_label(const std::string& text) {
  const size_t dot = text.rfind('.');
  return dot == std::string::npos ? text : text.substr(dot + 1);
}

// The rules of one suffix, by label key, in the order given.
using KeyedRules = std::map<uint32_t, std::vector<const URLRule*>>;

}  // namespace

// Writes each UTF-16 unit as two little-endian bytes, then two zero bytes as a terminator; u"ab"
// becomes six bytes: 'a', 0, 'b', 0, 0, 0.
URLListRecord& URLListRecord::name(const std::u16string& text) {
  Bytes bytes;
  for (char16_t unit : text) {
    bytes.push_back(static_cast<uint8_t>(unit));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  bytes.insert(bytes.end(), {0, 0});
  return with_blob(kURLListNameRef, bytes);
}

// Each pair takes one item of kURLRuleInfoSize bytes, with its first text's blob reference at the
// item's start and its second one BLOB_REF_SIZE further on. Each text is appended with a NUL, so
// the reference's size counts the terminator, and an empty text gets size 1.
URLListRecord& URLListRecord::rule_information(const std::vector<std::pair<std::string, std::string>>& texts) {
  Bytes items(texts.size() * kURLRuleInfoSize, 0);
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string* both[2] = {&texts[i].first, &texts[i].second};
    for (int t = 0; t < 2; ++t) {
      Bytes text(both[t]->begin(), both[t]->end());
      text.push_back(0);
      const uint32_t offset = append(text);
      WriteBlobRef(items.data() + i * kURLRuleInfoSize + t * BLOB_REF_SIZE,
                   {static_cast<uint32_t>(text.size()), offset});
    }
  }
  return with_blob(kURLListRuleInfoRef, items);
}

// Each key becomes four little-endian bytes in the blob placed at ref_offset; an empty list gives
// an empty blob.
URLListRecord& URLListRecord::keys_at(uint32_t ref_offset, const std::vector<uint32_t>& keys) {
  Bytes bytes;
  for (uint32_t key : keys) append_le32(bytes, key);
  return with_blob(ref_offset, bytes);
}

uint32_t url_label_key(std::string_view label) {
  return URLLabelKey(reinterpret_cast<const UCHAR*>(label.data()), label.size());
}

// The length goes into two bytes, so a longer suffix is refused. After the length and the suffix
// come 20 bytes per range: lowest, highest, first, count and block, each a little-endian 32-bit
// word. "com" with one range gives 2 + 3 + 20 = 25 bytes.
Bytes url_suffix_entry(const std::string& suffix, const std::vector<URLRange>& ranges) {
  if (suffix.size() > 0xFFFF) throw std::invalid_argument("URL list suffix longer than 65535 bytes");
  Bytes bytes;
  bytes.reserve(2 + suffix.size() + ranges.size() * 20);
  bytes.push_back(static_cast<uint8_t>(suffix.size()));
  bytes.push_back(static_cast<uint8_t>(suffix.size() >> 8));
  bytes.insert(bytes.end(), suffix.begin(), suffix.end());
  for (const URLRange& range : ranges) {
    for (uint32_t word : {range.lowest, range.highest, range.first, range.count, range.block}) append_le32(bytes, word);
  }
  return bytes;
}

// used counts the domain, the path and five more bytes: the count byte, the domain's NUL, flags,
// result and the path's NUL. The rule is padded to n * 2 + 6 bytes, where n is the rounded-up half
// of what exceeds 6. For domain "ab" and path "/x", used is 9, n is (9 - 6 + 1) / 2 = 2, and one
// zero pads the rule to 10 bytes. Empty texts give used 5, n 0 and 6 bytes.
Bytes url_rule(const std::string& domain, uint8_t flags, uint8_t result, const std::string& path) {
  const size_t used = domain.size() + path.size() + 5;
  const size_t n = used <= 6 ? 0 : (used - 6 + 1) / 2;
  // n is stored in one byte, so a count above 255 is refused.
  if (n > 255) throw std::invalid_argument("URL rule patterns too long");
  Bytes bytes;
  bytes.reserve(n * 2 + 6);
  bytes.push_back(static_cast<uint8_t>(n));
  bytes.insert(bytes.end(), domain.begin(), domain.end());
  bytes.insert(bytes.end(), {0, flags, result});
  bytes.insert(bytes.end(), path.begin(), path.end());
  bytes.push_back(0);
  bytes.resize(n * 2 + 6, 0);
  return bytes;
}

// Groups the rules by suffix and, inside a suffix, by the label key of the domain's last label.
// The std::map keeps those keys ascending. Within one key, rules stay in input order.
URLListRecord url_list_from_rules(const std::vector<URLRule>& rules, const URLListOptions& options) {
  // Suffixes by their key, each suffix in the order of its first rule.
  std::vector<std::string> suffixes;
  std::map<std::string, KeyedRules> by_suffix;
  for (const URLRule& rule : rules) {
    if (rule.mode > 3) throw std::invalid_argument("URL rule mode above 3");
    // This check must come before the next line, because the subscript there inserts the suffix
    // into by_suffix.
    if (!by_suffix.contains(rule.suffix)) suffixes.push_back(rule.suffix);
    by_suffix[rule.suffix][url_label_key(last_label(rule.domain))].push_back(&rule);
  }
  // Suffixes are ordered by the key of their last label. Because the sort is stable, suffixes with
  // equal keys keep the order of their first rule.
  std::stable_sort(suffixes.begin(), suffixes.end(), [](const std::string& a, const std::string& b) {
    return url_label_key(last_label(a)) < url_label_key(last_label(b));
  });
  std::vector<uint32_t> suffix_keys;
  std::vector<Bytes> entries;
  std::vector<uint32_t> label_keys;
  std::vector<Bytes> blocks;
  // A keys_per_range of 0 is treated as 1.
  const size_t per_range = std::max<size_t>(options.keys_per_range, 1);
  for (const std::string& suffix : suffixes) {
    std::vector<URLRange> ranges;
    const KeyedRules& keyed = by_suffix[suffix];
    // The iterator advances only in the inner loop. Each range covers up to per_range consecutive
    // keys and records where its keys start in label_keys and the index of its block. With
    // per_range 2, no earlier output and keys 5, 9 and 12, the ranges are {5, 9, first 0, count 2,
    // block 0} and {12, 12, first 2, count 1, block 1}.
    for (auto it = keyed.begin(); it != keyed.end();) {
      URLRange range = {it->first, it->first, static_cast<uint32_t>(label_keys.size()), 0,
                        static_cast<uint32_t>(blocks.size())};
      Bytes rule_bytes;
      for (size_t k = 0; k < per_range && it != keyed.end(); ++k, ++it) {
        range.highest = it->first;
        ++range.count;
        label_keys.push_back(it->first);
        for (const URLRule* rule : it->second) {
          const Bytes one =
              url_rule(rule->domain, static_cast<uint8_t>(rule->mode | rule->path_bits), rule->information, rule->path);
          rule_bytes.insert(rule_bytes.end(), one.begin(), one.end());
        }
      }
      // The first byte of a block marks whether it is compressed: it is 0 unless a deflate
      // function is given, in which case it is kURLRuleBlockCompressed and the rule bytes are
      // replaced by their deflated form.
      Bytes block = {0};
      if (options.deflate) {
        block[0] = kURLRuleBlockCompressed;
        rule_bytes = options.deflate(rule_bytes);
      }
      block.insert(block.end(), rule_bytes.begin(), rule_bytes.end());
      blocks.push_back(std::move(block));
      ranges.push_back(range);
    }
    if (ranges.empty()) continue;
    // suffix_keys and entries grow together, so entry i belongs to key i, and the keys come out
    // ascending because of the sort above.
    suffix_keys.push_back(url_label_key(last_label(suffix)));
    entries.push_back(url_suffix_entry(suffix, ranges));
  }
  URLListRecord record;
  record.name(options.name).rule_information(options.information);
  record.suffix_keys(suffix_keys).suffix_entries(entries).label_keys(label_keys).rule_blocks(blocks);
  return record;
}

}  // namespace sd87::writer
