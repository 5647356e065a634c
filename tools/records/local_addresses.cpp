/*
 * Lays out a local-address list as a header, an index with one offset-and-length entry per
 * attribute list, an optional gap, and the attribute lists copied back to back. Each adder appends
 * one finished attribute list from AttributeListBuilder. The layout switches only set fields, so
 * they may come in any order; build() reads them all at once and can be called again.
 */
#include "records/local_addresses.h"

#include <cstddef>
#include <stdexcept>

#include "records/record_fields.h"

namespace association_records {

Ipv6Bytes ipv6_address(uint8_t high, uint8_t low) {
  return {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, high, low};
}

LocalAddressesBuilder& LocalAddressesBuilder::ipv4(uint32_t host_order) {
  return attributes(AttributeListBuilder().ipv4(host_order).build());
}

LocalAddressesBuilder& LocalAddressesBuilder::ipv4(uint32_t host_order, uint32_t broadcast) {
  Bytes value(4);
  write_le32(value.data(), broadcast);
  // The broadcast value is stored little-endian, the same way write_le32 stores every u32 field in
  // these records.
  return attributes(AttributeListBuilder().ipv4(host_order).entry(kAddrAttrIPv4Broadcast, std::move(value)).build());
}

LocalAddressesBuilder& LocalAddressesBuilder::ipv6(const Ipv6Bytes& address) {
  return attributes(AttributeListBuilder().ipv6(address).build());
}

LocalAddressesBuilder& LocalAddressesBuilder::attributes(Bytes list) {
  lists_.push_back(std::move(list));
  return *this;
}

LocalAddressesBuilder& LocalAddressesBuilder::gap(uint32_t bytes) {
  gap_ = bytes;
  return *this;
}

LocalAddressesBuilder& LocalAddressesBuilder::index_last() {
  index_last_ = true;
  return *this;
}

LocalAddressesBuilder& LocalAddressesBuilder::zero_total() {
  zero_total_ = true;
  return *this;
}

Bytes LocalAddressesBuilder::build() const {
  const size_t index_bytes = lists_.size() * kIndexEntryBytes;
  size_t list_bytes = 0;
  for (const Bytes& list : lists_) list_bytes += list.size();
  // Without attribute lists nothing follows the header, so a gap adds no bytes then; with two
  // lists of 20 and 24 bytes and a gap of 3, used is two index entries plus 3 plus 44.
  const size_t used = lists_.empty() ? 0 : index_bytes + gap_ + list_bytes;

  Bytes bytes(kListHeaderBytes + used);
  // Offsets count from the end of the header. With the index first, the lists start after the
  // index and the gap; with the index last, they start right after the gap and the index follows
  // the last list.
  const size_t index = index_last_ ? gap_ + list_bytes : 0;
  size_t at = index_last_ ? gap_ : index_bytes + gap_;
  // zero_total changes only this field, so count and capacity still describe the lists written
  // below.
  put32(bytes, offsetof(AddressAttributeList, total), zero_total_ ? 0 : static_cast<uint32_t>(used));
  put32(bytes, offsetof(AddressAttributeList, index_offset), static_cast<uint32_t>(index));
  put32(bytes, offsetof(AddressAttributeList, count), static_cast<uint32_t>(lists_.size()));
  put32(bytes, offsetof(AddressAttributeList, capacity), static_cast<uint32_t>(used));
  for (size_t n = 0; n < lists_.size(); ++n) {
    const size_t slot = kListHeaderBytes + index + n * kIndexEntryBytes;
    put32(bytes, slot + offsetof(AddrAttrIndexEntry, offset), static_cast<uint32_t>(at));
    put32(bytes, slot + offsetof(AddrAttrIndexEntry, length), static_cast<uint32_t>(lists_[n].size()));
    // The list bytes go where this index entry says, and at then moves past them, so the lists
    // stay contiguous in index order.
    std::copy(lists_[n].begin(), lists_[n].end(), bytes.begin() + static_cast<ptrdiff_t>(kListHeaderBytes + at));
    at += lists_[n].size();
  }
  return bytes;
}

}  // namespace association_records
