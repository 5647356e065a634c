// Builders of the records of the URL list containers ("USN-ULB", "USN-ULW"): the information
// record (type 32) and a list (type 33), either field by field or compiled from readable rules.
//
//   ContainerBuilder().add(URLListInformationRecord())
//                     .add(url_list_from_rules({{"c", "e", 1, "", kURLRulePathAnyUnder, 0}}, {}))
//                     .build();
//
// From rules, each suffix gets an entry keyed by the label key of its last label, each rule the
// label key of its domain pattern's last label; an entry's keys go into ranges of at most
// `keys_per_range` keys, each range with its own rule block holding the rules of those keys in
// the order given.
//
// Ordinary C++: values, std::vector, exceptions for misuse.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sd87/writer.h"

namespace sd87::writer {

// Record type 32, zeroed: checked against its layout and otherwise not read.
class URLListInformationRecord : public NamedRecord<URLListInformationRecord> {
 public:
  static constexpr uint8_t kType = URL_LISTS_INFORMATION;

  URLListInformationRecord() : NamedRecord(kLayoutURLListInformation) {}
};

// Record type 33, zeroed: no name, no entries (a list the loader skips).
class URLListRecord : public NamedRecord<URLListRecord> {
 public:
  static constexpr uint8_t kType = URL_LISTS_LIST;

  URLListRecord() : NamedRecord(kLayoutURLList) {}

  // The name as UTF-16 with its trailing zero unit.
  URLListRecord& name(const std::u16string& text);
  // The rule-information items, each {text 1, text 2} stored with a trailing zero byte.
  URLListRecord& rule_information(const std::vector<std::pair<std::string, std::string>>& texts);
  URLListRecord& suffix_keys(const std::vector<uint32_t>& keys) { return keys_at(kURLListSuffixKeysRef, keys); }
  URLListRecord& suffix_entries(const std::vector<Bytes>& entries) {
    return array(kURLListSuffixEntriesRef, entries), *this;
  }
  URLListRecord& label_keys(const std::vector<uint32_t>& keys) { return keys_at(kURLListLabelKeysRef, keys); }
  URLListRecord& rule_blocks(const std::vector<Bytes>& blocks) { return array(kURLListRuleBlocksRef, blocks), *this; }

 private:
  URLListRecord& keys_at(uint32_t ref_offset, const std::vector<uint32_t>& keys);
};

// URLLabelKey of a label.
uint32_t url_label_key(std::string_view label);

// A readable rule: under `suffix`, hosts matching `domain` in `mode` (0 exact, 1 the domain or a
// subdomain, 2 subdomains only, 3 any ending) and paths matching `path` as `path_bits`
// (kURLRulePathToSlash, kURLRulePathAnyUnder) say give the rule-information item `information`.
struct URLRule {
  std::string suffix;
  std::string domain;
  uint8_t mode;
  std::string path;
  uint8_t path_bits;
  uint8_t information;
};

// One range of a suffix entry.
struct URLRange {
  uint32_t lowest;
  uint32_t highest;
  uint32_t first;
  uint32_t count;
  uint32_t block;
};

// A suffix entry's bytes: its text, then its ranges.
Bytes url_suffix_entry(const std::string& suffix, const std::vector<URLRange>& ranges);
// A rule's bytes: n, the domain pattern, its zero, flags, result, the path pattern, its zero, and
// padding to n x 2 + 6 bytes, n the least that holds them.
Bytes url_rule(const std::string& domain, uint8_t flags, uint8_t result, const std::string& path);

struct URLListOptions {
  std::u16string name = u"list";
  std::vector<std::pair<std::string, std::string>> information;
  // When set, every rule block is stored compressed: flags 1 and the raw deflate stream this makes.
  std::function<Bytes(std::span<const uint8_t>)> deflate;
  size_t keys_per_range = 8;
};

// A list record holding the rules.
URLListRecord url_list_from_rules(const std::vector<URLRule>& rules, const URLListOptions& options);

}  // namespace sd87::writer
