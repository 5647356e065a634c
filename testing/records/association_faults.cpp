// Broken security-association records. See testing/records/faults.h.

#include <cstddef>
#include <stdexcept>

#include "corbel/associations.h"
#include "records/record_fields.h"
#include "testing/records/faults.h"

namespace association_testing {

using association_records::AttributeListBuilder;
using association_records::get32;
using association_records::ipv4_endpoint;
using association_records::ipv6_endpoint;
using association_records::kIndexEntryBytes;
using association_records::kListHeaderBytes;
using association_records::put32;
using association_records::RecordBuilder;

// Built once on the first call, in the enum's order, without None.
const std::vector<std::pair<RecordFault, std::string>>& all_faults() {
  static const std::vector<std::pair<RecordFault, std::string>> faults = {
      {RecordFault::ReferenceBeyondEnd, "reference_beyond_end"},
      {RecordFault::ReferenceOffsetWraps, "reference_offset_wraps"},
      {RecordFault::LengthsWrap, "lengths_wrap"},
      {RecordFault::ListShorterThanHeader, "list_shorter_than_header"},
      {RecordFault::IndexBeyondEnd, "index_beyond_end"},
      {RecordFault::IndexCountWraps, "index_count_wraps"},
      {RecordFault::EntryBeyondEnd, "entry_beyond_end"},
      {RecordFault::EntryOffsetWraps, "entry_offset_wraps"},
      {RecordFault::EntryShorterThanType, "entry_shorter_than_type"},
      {RecordFault::EntryOfAnotherLength, "entry_of_another_length"},
  };
  return faults;
}

Bytes broken(const RecordBuilder& builder, RecordFault fault) {
  Bytes record = builder.build();
  // These are the bytes after the fixed part; every reference offset counts from their start.
  const uint32_t variable_size = static_cast<uint32_t>(record.size() - kSaFixedPartBytes);

  const size_t local_ref = offsetof(SecurityAssociation, local);
  const size_t remote_ref = offsetof(SecurityAssociation, remote);
  const uint32_t remote_length = get32(record, remote_ref + offsetof(SaBlobRef, length));
  // Relies on the enum's order: each fault from ListShorterThanHeader on changes the remote list,
  // so that list must exist.
  if (fault >= RecordFault::ListShorterThanHeader && remote_length == 0) {
    throw std::logic_error("a list fault needs a remote list");
  }
  const size_t list = kSaFixedPartBytes + get32(record, remote_ref + offsetof(SaBlobRef, offset));
  // With no remote list this wraps, but only faults that never read it get past the check above.
  const uint32_t list_end = static_cast<uint32_t>(remote_length - kListHeaderBytes);  // from the end of the header
  // index is an absolute position in the record; the header words at +4 and +8 are read only when
  // the list exists.
  const size_t index = list + kListHeaderBytes + (remote_length == 0 ? 0 : get32(record, list + 4));
  const uint32_t count = remote_length == 0 ? 0 : get32(record, list + 8);
  // Record position of the n-th index entry.
  auto index_slot = [&](uint32_t n) { return index + n * kIndexEntryBytes; };
  // Entry faults come last in the enum, and each needs at least one index entry.
  if (fault >= RecordFault::EntryBeyondEnd && count == 0) throw std::logic_error("an entry fault needs an entry");

  switch (fault) {
    case RecordFault::None:
      break;
    case RecordFault::ReferenceBeyondEnd:
      // Example: a 40-byte variable part and a 20-byte local list give offset 21, so the list ends
      // at 41.
      put32(record, local_ref + offsetof(SaBlobRef, offset),
            variable_size - get32(record, local_ref + offsetof(SaBlobRef, length)) + 1);
      break;
    case RecordFault::ReferenceOffsetWraps:
      put32(record, local_ref + offsetof(SaBlobRef, offset), 0xFFFFFFFF);
      break;
    case RecordFault::LengthsWrap:
      // Adds 2^31 to the length of pipeline_keys and to the length of the reference after it.
      // Together that is 2^32, so a 32-bit sum of lengths is unchanged.
      put32(record, offsetof(SecurityAssociation, pipeline_keys) + offsetof(SaBlobRef, length),
            get32(record, offsetof(SecurityAssociation, pipeline_keys) + offsetof(SaBlobRef, length)) + 0x80000000u);
      put32(record, offsetof(SecurityAssociation, pipeline_keys) + sizeof(SaBlobRef) + offsetof(SaBlobRef, length),
            get32(record,
                  offsetof(SecurityAssociation, pipeline_keys) + sizeof(SaBlobRef) + offsetof(SaBlobRef, length)) +
                0x80000000u);
      break;
    case RecordFault::ListShorterThanHeader:
      // Only the reference shrinks; the list's bytes stay in place.
      put32(record, remote_ref + offsetof(SaBlobRef, length), 12);
      break;
    case RecordFault::IndexBeyondEnd:
      // Example: list_end 40 and 3 entries of 8 bytes give offset 17, so the index ends at 41.
      put32(record, list + offsetof(AddressAttributeList, index_offset),
            list_end - count * static_cast<uint32_t>(kIndexEntryBytes) + 1);
      break;
    case RecordFault::IndexCountWraps:
      put32(record, list + offsetof(AddressAttributeList, count), count + 0x20000000u);
      break;
    case RecordFault::EntryBeyondEnd:
      // Moves the last entry so that it ends one past list_end; its length is kept.
      put32(record, index_slot(count - 1) + offsetof(AddrAttrIndexEntry, offset),
            list_end - get32(record, index_slot(count - 1) + offsetof(AddrAttrIndexEntry, length)) + 1);
      break;
    case RecordFault::EntryOffsetWraps:
      put32(record, index_slot(0) + offsetof(AddrAttrIndexEntry, offset), 0xFFFFFFFF);
      break;
    case RecordFault::EntryShorterThanType:
      put32(record, index_slot(0) + offsetof(AddrAttrIndexEntry, length), 3);
      break;
    case RecordFault::EntryOfAnotherLength: {
      uint32_t n = 0;
      while (n < count && get32(record, list + kListHeaderBytes + get32(record, index_slot(n))) != kAddrAttrPort) ++n;
      if (n == count) throw std::logic_error("no port entry to break");
      put32(record, index_slot(n) + offsetof(AddrAttrIndexEntry, length), 5);
      break;
    }
  }
  return record;
}

std::vector<std::pair<std::string, Bytes>> sample_records() {
  const NetAddr local = ipv4_endpoint(0x0A000002, 49152, 6);  // 10.0.0.2
  const NetAddr remote = ipv4_endpoint(0x0A000001, 80, 6);    // 10.0.0.1
  const NetAddr remote6 = ipv6_endpoint(1, 500, 17);

  const RecordBuilder pair = RecordBuilder().direction(1).cookie(7).spi(0x1001).local(local).remote(remote);
  std::vector<std::pair<std::string, Bytes>> samples = {
      {"ipv4_pair", pair.build()},
      {"ipv6_remote", RecordBuilder(pair).remote(remote6).access_token_id(42).build()},
      {"missing_lists", RecordBuilder().spi(9).build()},
      {"pipeline_pieces",
       RecordBuilder(pair).pipeline_data(0, Bytes(24, 1)).pipeline_data(1, {2}).pipeline_keys(0, Bytes(32, 3)).build()},
      {"odd_remote_list",
       RecordBuilder(pair)
           .remote_list(
               AttributeListBuilder().port(80).entry(0x999, {1, 2, 3}).ipv4(0x0A000001).gap(3).index_last().build())
           .build()},
  };
  // broken throws if pair lacks a piece a fault needs, so building these seeds also checks that
  // pair fits every fault.
  for (const auto& [fault, name] : all_faults()) samples.emplace_back("fault_" + name, broken(pair, fault));
  return samples;
}

}  // namespace association_testing
