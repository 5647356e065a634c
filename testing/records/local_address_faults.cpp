// Broken local-address lists. See testing/records/faults.h.

#include <cstddef>
#include <stdexcept>

#include "corbel/local_addresses.h"
#include "records/record_fields.h"
#include "testing/records/faults.h"

namespace association_testing {

using association_records::AttributeListBuilder;
using association_records::get32;
using association_records::ipv6_address;
using association_records::kIndexEntryBytes;
using association_records::kListHeaderBytes;
using association_records::LocalAddressesBuilder;
using association_records::put32;

namespace {

// Where a container's index item `n` lies, the container's header being at `list`.
size_t item_at(const Bytes& bytes, size_t list, uint32_t n) {
  // The index starts kListHeaderBytes + index_offset bytes past `list`, because index_offset
  // counts from the end of the header. Each item is kIndexEntryBytes long, so item n adds n ×
  // kIndexEntryBytes. Only `list` and `n` vary, so the same call serves the outer list (list 0)
  // and a nested attribute list.
  return list + kListHeaderBytes + get32(bytes, list + offsetof(AddressAttributeList, index_offset)) +
         n * kIndexEntryBytes;
}

uint32_t count_at(const Bytes& bytes, size_t list) {
  // Reads the header at `list`, so count_at(bytes, 0) is the number of attribute lists and
  // count_at(bytes, first) is the number of entries in the first one.
  return get32(bytes, list + offsetof(AddressAttributeList, count));
}

}  // namespace

const std::vector<std::pair<LocalAddressesFault, std::string>>& all_local_addresses_faults() {
  // Built once and shared by every call. None is left out, so each listed fault really changes
  // bytes. Each name becomes the "fault_" + name sample in sample_local_addresses.
  static const std::vector<std::pair<LocalAddressesFault, std::string>> faults = {
      {LocalAddressesFault::IndexBeyondEnd, "index_beyond_end"},
      {LocalAddressesFault::IndexCountWraps, "index_count_wraps"},
      {LocalAddressesFault::ListBeyondEnd, "list_beyond_end"},
      {LocalAddressesFault::ListOffsetWraps, "list_offset_wraps"},
      {LocalAddressesFault::ListShorterThanHeader, "list_shorter_than_header"},
      {LocalAddressesFault::AttrIndexBeyondEnd, "attr_index_beyond_end"},
      {LocalAddressesFault::AttrIndexCountWraps, "attr_index_count_wraps"},
      {LocalAddressesFault::AttrEntryBeyondEnd, "attr_entry_beyond_end"},
      {LocalAddressesFault::AttrEntryShorterThanType, "attr_entry_shorter_than_type"},
      {LocalAddressesFault::AddressOfAnotherLength, "address_of_another_length"},
  };
  return faults;
}

// Builds a sound list, then rewrites one 32-bit field. The result misses a bound either by exactly
// one byte or by 32-bit wraparound. Every fault except None needs at least one attribute list, and
// the entry faults also need an entry in the first one; otherwise this throws std::logic_error.
Bytes broken(const LocalAddressesBuilder& list, LocalAddressesFault fault) {
  Bytes bytes = list.build();
  // None returns before the checks below, so an empty list can still be returned unchanged.
  if (fault == LocalAddressesFault::None) return bytes;

  const uint32_t count = count_at(bytes, 0);
  if (count == 0) throw std::logic_error("a fault needs an attribute list");
  // Every offset in the outer index counts from the end of the outer header, so data_size is the
  // room those offsets may address.
  const uint32_t data_size = static_cast<uint32_t>(bytes.size() - kListHeaderBytes);
  // The first attribute list: where it lies, how long the index says it is, its count.
  const size_t first_item = item_at(bytes, 0, 0);
  // first is the absolute position of the first attribute list. The index offset is relative to
  // the outer header's end, hence the added kListHeaderBytes.
  const size_t first = kListHeaderBytes + get32(bytes, first_item + offsetof(AddrAttrIndexEntry, offset));
  // The index length covers the nested header too. Subtracting it leaves the bytes the nested
  // list's own offsets may address.
  const uint32_t first_body = get32(bytes, first_item + offsetof(AddrAttrIndexEntry, length)) - kListHeaderBytes;
  const uint32_t first_count = count_at(bytes, first);
  // This compares enum values, so every fault declared at or after AttrEntryBeyondEnd is treated
  // as needing an entry. The last three cases below read entry 0 or entry first_count - 1 of the
  // first list.
  if (fault >= LocalAddressesFault::AttrEntryBeyondEnd && first_count == 0) {
    throw std::logic_error("an entry fault needs an entry in the first attribute list");
  }
  switch (fault) {
    case LocalAddressesFault::None:
      break;
    case LocalAddressesFault::IndexBeyondEnd:
      // Makes index_offset + count × kIndexEntryBytes equal data_size + 1. For example, data_size
      // 100 and a 16-byte index give 85, so the index ends at 101, one byte past the data.
      put32(bytes, offsetof(AddressAttributeList, index_offset),
            data_size - count * static_cast<uint32_t>(kIndexEntryBytes) + 1);
      break;
    case LocalAddressesFault::IndexCountWraps:
      // Adds 2^29 to the count. A reader that multiplies count by an entry size of 8 in 32 bits
      // gets a product that wraps back to the real index size, which passes a size check that a
      // 64-bit product would fail.
      put32(bytes, offsetof(AddressAttributeList, count), count + 0x20000000u);
      break;
    case LocalAddressesFault::ListBeyondEnd: {
      // Moves the last list so that offset + length = data_size + 1. The length is left alone.
      const size_t last = item_at(bytes, 0, count - 1);
      put32(bytes, last + offsetof(AddrAttrIndexEntry, offset),
            data_size - get32(bytes, last + offsetof(AddrAttrIndexEntry, length)) + 1);
      break;
    }
    case LocalAddressesFault::ListOffsetWraps:
      // Any nonzero length added to this offset wraps in 32 bits.
      put32(bytes, first_item + offsetof(AddrAttrIndexEntry, offset), 0xFFFFFFFF);
      break;
    case LocalAddressesFault::ListShorterThanHeader:
      // The list is one byte too short to hold its own header.
      put32(bytes, first_item + offsetof(AddrAttrIndexEntry, length), kListHeaderBytes - 1);
      break;
    case LocalAddressesFault::AttrIndexBeyondEnd:
      // The same one-byte overrun as IndexBeyondEnd, but inside the first attribute list and
      // measured against first_body.
      put32(bytes, first + offsetof(AddressAttributeList, index_offset),
            first_body - first_count * static_cast<uint32_t>(kIndexEntryBytes) + 1);
      break;
    case LocalAddressesFault::AttrIndexCountWraps:
      put32(bytes, first + offsetof(AddressAttributeList, count), first_count + 0x20000000u);
      break;
    case LocalAddressesFault::AttrEntryBeyondEnd: {
      const size_t last = item_at(bytes, first, first_count - 1);
      put32(bytes, last + offsetof(AddrAttrIndexEntry, offset),
            first_body - get32(bytes, last + offsetof(AddrAttrIndexEntry, length)) + 1);
      break;
    }
    case LocalAddressesFault::AttrEntryShorterThanType:
      // Length 3 cannot hold the 32-bit type word that each entry starts with, the word read at
      // the next case.
      put32(bytes, item_at(bytes, first, 0) + offsetof(AddrAttrIndexEntry, length), 3);
      break;
    case LocalAddressesFault::AddressOfAnotherLength: {
      const size_t entry = item_at(bytes, first, 0);
      // The entry's type is the first 32-bit word at its offset, counted from the end of the
      // nested list's header.
      const uint32_t type =
          get32(bytes, first + kListHeaderBytes + get32(bytes, entry + offsetof(AddrAttrIndexEntry, offset)));
      // Only the address types are checked here, and only for them is the entry length shortened.
      if (type != kAddrAttrIPv4Address && type != kAddrAttrIPv4Broadcast && type != kAddrAttrIPv6Address) {
        throw std::logic_error("the first entry of the first attribute list is no address");
      }
      // Shortens the entry by one byte, so the address has a length that matches none of the
      // families.
      put32(bytes, entry + offsetof(AddrAttrIndexEntry, length),
            get32(bytes, entry + offsetof(AddrAttrIndexEntry, length)) - 1);
      break;
    }
  }
  return bytes;
}

std::vector<std::pair<std::string, Bytes>> sample_local_addresses() {
  // Every fault sample is cut from `both`, so it must satisfy all the checks in broken: an
  // attribute list, an entry in the first one, and an address as that first entry.
  const LocalAddressesBuilder both =
      LocalAddressesBuilder().ipv4(0xC0A80A05, 0xC0A80AFF).ipv6(ipv6_address(0, 5)).ipv4(0x0A000002);
  LocalAddressesBuilder many;
  // 31 consecutive addresses in one list, to exercise a larger index.
  for (uint32_t n = 1; n <= 31; ++n) many.ipv4(0x0A010000 + n);
  std::vector<std::pair<std::string, Bytes>> samples = {
      {"empty", LocalAddressesBuilder().build()},
      {"ipv4_with_broadcast", LocalAddressesBuilder().ipv4(0xC0A80A05, 0xC0A80AFF).build()},
      {"ipv6", LocalAddressesBuilder().ipv6(ipv6_address(0, 5)).build()},
      {"both_families", both.build()},
      {"zero_total_with_a_count", LocalAddressesBuilder(both).zero_total().build()},
      {"thirty_one_ipv4", many.build()},
      {"odd_layout", LocalAddressesBuilder(both)
                         .attributes(AttributeListBuilder()
                                         .port(80)
                                         .entry(0x999, {1, 2, 3})
                                         .ipv6(ipv6_address(1, 1))
                                         .ipv4(0x7F000001)
                                         .gap(3)
                                         .index_last()
                                         .build())
                         .attributes(AttributeListBuilder().protocol(6).build())
                         .gap(1)
                         .index_last()
                         .build()},
  };
  // Each fault adds one sample after the sound ones, in the order of all_local_addresses_faults.
  for (const auto& [fault, name] : all_local_addresses_faults()) {
    samples.emplace_back("fault_" + name, broken(both, fault));
  }
  return samples;
}

}  // namespace association_testing
