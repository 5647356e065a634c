// Builders of the telemetry bases ("USN-WINTM"): the information record (type 80), an address
// list (type 81) and a DNS name list (type 82) with the encoder of its name trie
// (sd87/name_trie.h), and a reader of the names a trie holds.
//
//   ContainerBuilder()
//       .add(TelemetryInformationRecord())
//       .add(TelemetryAddressListRecord().name("hosts").ipv4_addresses({0xC0000201}))
//       .add(TelemetryDNSListRecord().list_name("names").names({{"example", kNameTrieExact | kNameTrieEnd}}))
//       .build();
//
// The encoder builds the trie of the reversed names. A branch below which one name remains is
// stored, as the caller chooses, as a tail string (TrieForm::Tails) or as a chain of nodes with the
// name's terminal in the last one (TrieForm::Chains); in the second form a name of 257 characters
// reaches depth 257, which the loader refuses.
//
// Ordinary C++: values, std::vector, exceptions for misuse.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sd87/name_trie.h"
#include "sd87/writer.h"

namespace sd87::writer {

// Record type 80, zeroed: checked against its layout and otherwise not read.
class TelemetryInformationRecord : public NamedRecord<TelemetryInformationRecord> {
 public:
  static constexpr uint8_t kType = TELEMETRY_INFORMATION;

  TelemetryInformationRecord() : NamedRecord(kLayoutTelemetryInformation) {}
};

using IPv6Bytes = std::array<uint8_t, 16>;

struct IPv4Span {
  uint32_t first;
  uint32_t last;
};

struct IPv6Span {
  IPv6Bytes first;
  IPv6Bytes last;
};

// Record type 81, zeroed: an unnamed list without addresses. IPv4 addresses are numbers, the first
// octet the most significant byte (10.0.0.1 is 0x0A000001), stored little-endian; IPv6 addresses
// are stored as given (network order).
class TelemetryAddressListRecord : public NamedRecord<TelemetryAddressListRecord> {
 public:
  static constexpr uint8_t kType = TELEMETRY_ADDRESS_LIST;

  TelemetryAddressListRecord() : NamedRecord(kLayoutTelemetryAddressList) {}

  // The name's bytes, with a zero byte after them when `terminated`.
  TelemetryAddressListRecord& name(std::string_view text, bool terminated = true);
  TelemetryAddressListRecord& ipv4_addresses(const std::vector<uint32_t>& addresses);
  TelemetryAddressListRecord& ipv4_ranges(const std::vector<IPv4Span>& ranges);
  TelemetryAddressListRecord& ipv6_addresses(const std::vector<IPv6Bytes>& addresses);
  TelemetryAddressListRecord& ipv6_ranges(const std::vector<IPv6Span>& ranges);
};

// One name of a DNS list and its flags (kNameTrieExact, kNameTrieEnd; other bits are carried).
struct TrieName {
  std::string name;
  uint8_t flags;

  bool operator==(const TrieName&) const = default;
};

enum class TrieForm {
  Tails,   // a branch holding one name is a tail string
  Chains,  // every character is a node; each name ends in a terminal entry
};

// A trie's bytes, for a variable part in which they start at `base`; the root node comes first.
struct EncodedTrie {
  Bytes bytes;
  uint32_t root_length;
  uint32_t names;  // the names the trie holds (what a sound record counts)
};

// Throws std::invalid_argument for a name holding a zero byte or given twice.
EncodedTrie encode_name_trie(const std::vector<TrieName>& names, TrieForm form, uint32_t base);

// The names of a trie that passed NameTrie_Check, in the trie's order (by reversed name), and the
// form it was stored in: Chains when it holds names and no branch holds a tail of its own (a trie
// without names is the same in both forms, and reads as Tails).
struct DecodedTrie {
  std::vector<TrieName> names;
  TrieForm form;
};
DecodedTrie decode_name_trie(const NameTrie& trie);

// Record type 82, zeroed: no names, no list name (a record the loader refuses: it needs a name of
// at least one byte and a root node).
class TelemetryDNSListRecord : public NamedRecord<TelemetryDNSListRecord> {
 public:
  static constexpr uint8_t kType = TELEMETRY_DNS_LIST;

  TelemetryDNSListRecord() : NamedRecord(kLayoutTelemetryDNSList) {}

  // The trie of the names, appended to the variable part (see trie()).
  TelemetryDNSListRecord& names(const std::vector<TrieName>& names, TrieForm form = TrieForm::Tails);
  // A trie encoded for a base of the variable part's present size, appended to it, its root at 4
  // and its name count at 0; zero bytes follow a root node that would otherwise end within 14
  // bytes of the variable part's end (the loader wants a node's first entry inside the record even
  // when it has none).
  TelemetryDNSListRecord& trie(EncodedTrie trie);
  // The list name's bytes, with a zero byte after them when `terminated`.
  TelemetryDNSListRecord& list_name(std::string_view text, bool terminated = true);
  TelemetryDNSListRecord& name_count(uint32_t count) { return with_u32(kTelemetryDNSListCountOffset, count); }
};

}  // namespace sd87::writer
