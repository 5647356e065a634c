/*
 * Builds address attribute lists and security-association records, and reads addresses back out of
 * lists. A list is a header followed by a body; the body holds an index of offset/length slots and
 * entries made of a 4-byte type plus a value, with every offset counted from the body.
 * AttributeListBuilder puts the index before or after the entries and can leave a gap.
 * RecordBuilder keeps the fixed part as a struct beside six byte pieces, and build appends the
 * pieces after the fixed part and points a blob reference at each one. local_list_of and
 * remote_list_of follow those references back, and net_addr_of decodes a list.
 */
#include "records/associations.h"

#include <cstddef>
#include <cstring>
#include <stdexcept>

#include "records/record_fields.h"

namespace association_records {

namespace {

// A blob reference is a length followed by an offset, written at the reference's position in the
// fixed part.
void put_ref(Bytes& record, size_t ref, uint32_t length, uint32_t offset) {
  put32(record, ref + offsetof(SaBlobRef, length), length);
  put32(record, ref + offsetof(SaBlobRef, offset), offset);
}

const AddressAttributeList* list_at(const SecurityAssociation* record, const SaBlobRef& ref) {
  // A zero length means the list is missing, whatever the offset says; otherwise the offset counts
  // from the end of the fixed part.
  if (ref.length == 0) return nullptr;
  return reinterpret_cast<const AddressAttributeList*>(reinterpret_cast<const uint8_t*>(record) + kSaFixedPartBytes +
                                                       ref.offset);
}

}  // namespace

NetAddr ipv4_endpoint(uint32_t host_order, uint16_t port, uint8_t protocol) {
  NetAddr address{};
  // The number's in-memory bytes are copied, so their order follows the machine's byte order.
  std::memcpy(address.address, &host_order, sizeof host_order);
  address.protocol = protocol;
  address.port = port;
  address.family = kNetAddrFamilyIPv4;
  return address;
}

NetAddr ipv6_endpoint(uint8_t last_byte, uint16_t port, uint8_t protocol) {
  NetAddr address{};
  // The address is 2001 followed by zeros and then the given byte, so 7 gives 2001::7.
  address.address[0] = 0x20;
  address.address[1] = 0x01;
  address.address[15] = last_byte;
  address.protocol = protocol;
  address.port = port;
  address.family = kNetAddrFamilyIPv6;
  return address;
}

Bytes attribute_list(const NetAddr& address) {
  AttributeListBuilder list;
  if (address.family == kNetAddrFamilyIPv4) {
    uint32_t value;
    std::memcpy(&value, address.address, sizeof value);
    list.ipv4(value);
  } else if (address.family == kNetAddrFamilyIPv6) {
    std::array<uint8_t, 16> value;
    std::memcpy(value.data(), address.address, value.size());
    list.ipv6(value);
  } else {
    throw std::invalid_argument("an attribute list needs an IPv4 or IPv6 address");
  }
  return list.protocol(address.protocol).port(address.port).build();
}

AttributeListBuilder& AttributeListBuilder::entry(uint32_t type, Bytes value) {
  entries_.emplace_back(type, std::move(value));
  return *this;
}

AttributeListBuilder& AttributeListBuilder::ipv4(uint32_t host_order_address) {
  Bytes value(4);
  put32(value, 0, host_order_address);
  return entry(kAddrAttrIPv4Address, std::move(value));
}

AttributeListBuilder& AttributeListBuilder::ipv6(const std::array<uint8_t, 16>& address) {
  return entry(kAddrAttrIPv6Address, Bytes(address.begin(), address.end()));
}

AttributeListBuilder& AttributeListBuilder::protocol(uint8_t protocol) { return entry(kAddrAttrProtocol, {protocol}); }

AttributeListBuilder& AttributeListBuilder::port(uint16_t port) {
  return entry(kAddrAttrPort, {static_cast<uint8_t>(port), static_cast<uint8_t>(port >> 8)});
}

AttributeListBuilder& AttributeListBuilder::gap(uint32_t bytes) {
  gap_ = bytes;
  return *this;
}

AttributeListBuilder& AttributeListBuilder::index_last() {
  index_last_ = true;
  return *this;
}

AttributeListBuilder& AttributeListBuilder::capacity(uint32_t bytes) {
  capacity_ = bytes;
  return *this;
}

Bytes AttributeListBuilder::build() const {
  const size_t index_bytes = entries_.size() * kIndexEntryBytes;
  size_t entry_bytes = 0;
  for (const auto& [type, value] : entries_) entry_bytes += 4 + value.size();
  // used counts everything after the header. For an IPv4 address, protocol and port it is 3 index
  // slots, plus 19 entry bytes (8, 5 and 6), plus the gap.
  const size_t used = index_bytes + gap_ + entry_bytes;

  Bytes list(kListHeaderBytes + used);
  // With index_last and a gap of 1, those three entries sit at 1, 9 and 14 and the index at 20.
  // Otherwise the index sits at 0, and the first entry follows the index and the gap.
  const size_t index = index_last_ ? gap_ + entry_bytes : 0;
  size_t at = index_last_ ? gap_ : index_bytes + gap_;
  put32(list, offsetof(AddressAttributeList, total), static_cast<uint32_t>(used));
  put32(list, offsetof(AddressAttributeList, index_offset), static_cast<uint32_t>(index));
  put32(list, offsetof(AddressAttributeList, count), static_cast<uint32_t>(entries_.size()));
  put32(list, offsetof(AddressAttributeList, capacity),
        capacity_ < 0 ? static_cast<uint32_t>(used) : static_cast<uint32_t>(capacity_));
  for (size_t n = 0; n < entries_.size(); ++n) {
    const auto& [type, value] = entries_[n];
    const size_t slot = kListHeaderBytes + index + n * kIndexEntryBytes;
    put32(list, slot + offsetof(AddrAttrIndexEntry, offset), static_cast<uint32_t>(at));
    put32(list, slot + offsetof(AddrAttrIndexEntry, length), static_cast<uint32_t>(4 + value.size()));
    put32(list, kListHeaderBytes + at, type);
    // Each entry is its type in 4 bytes followed by its value, and the slot's length covers both.
    std::copy(value.begin(), value.end(), list.begin() + static_cast<ptrdiff_t>(kListHeaderBytes + at + 4));
    at += 4 + value.size();
  }
  return list;
}

std::optional<NetAddr> net_addr_of(const AddressAttributeList* list) {
  if (list == nullptr) return std::nullopt;
  const auto* body = reinterpret_cast<const uint8_t*>(list + 1);
  NetAddr address{};
  bool has_address = false, has_protocol = false, has_port = false;
  for (uint32_t n = 0; n < list->count; ++n) {
    AddrAttrIndexEntry slot;
    std::memcpy(&slot, body + list->index_offset + n * kIndexEntryBytes, sizeof slot);
    uint32_t type;
    std::memcpy(&type, body + slot.offset, sizeof type);
    const uint8_t* value = body + slot.offset + 4;
    // Only the first address entry counts, whether IPv4 or IPv6, and later entries of a kind
    // already seen are ignored. Value sizes come from the type, not from the slot's length.
    if ((type == kAddrAttrIPv4Address || type == kAddrAttrIPv6Address) && !has_address) {
      has_address = true;
      address.family = type == kAddrAttrIPv4Address ? kNetAddrFamilyIPv4 : kNetAddrFamilyIPv6;
      std::memcpy(address.address, value, type == kAddrAttrIPv4Address ? 4 : 16);
    } else if (type == kAddrAttrProtocol && !has_protocol) {
      has_protocol = true;
      address.protocol = value[0];
    } else if (type == kAddrAttrPort && !has_port) {
      has_port = true;
      address.port = static_cast<uint16_t>(value[0] | value[1] << 8);
    }
  }
  // A list that has a protocol and a port but no address still yields nullopt.
  if (!has_address) return std::nullopt;
  return address;
}

const AddressAttributeList* local_list_of(const SecurityAssociation* record) { return list_at(record, record->local); }

const AddressAttributeList* remote_list_of(const SecurityAssociation* record) {
  return list_at(record, record->remote);
}

RecordBuilder& RecordBuilder::flags(uint32_t flags) {
  fixed_.flags = flags;
  return *this;
}

RecordBuilder& RecordBuilder::direction(uint8_t direction) {
  fixed_.direction = direction;
  return *this;
}

RecordBuilder& RecordBuilder::cookie(uint64_t cookie) {
  fixed_.cookie = cookie;
  return *this;
}

RecordBuilder& RecordBuilder::asynchronous() {
  // Sets only the kSaAsynchronous bit and keeps the other bits in async_flags.
  fixed_.async_flags |= kSaAsynchronous;
  return *this;
}

RecordBuilder& RecordBuilder::spi(uint32_t spi) {
  fixed_.spi = spi;
  return *this;
}

RecordBuilder& RecordBuilder::sequence(uint32_t sequence) {
  fixed_.sequence = sequence;
  return *this;
}

RecordBuilder& RecordBuilder::access_token_id(uint64_t id) {
  fixed_.access_token_id = id;
  return *this;
}

RecordBuilder& RecordBuilder::protection_mode(uint32_t mode) {
  fixed_.protection_mode = mode;
  return *this;
}

RecordBuilder& RecordBuilder::no_replay_check(bool off) {
  fixed_.no_replay_check = off ? 1 : 0;
  return *this;
}

RecordBuilder& RecordBuilder::transforms(const TransformSettings& settings) {
  fixed_.header_scope = settings.header_scope;
  fixed_.header_digest = settings.header_digest;
  fixed_.marking = settings.marking;
  fixed_.marking_mode = settings.marking_mode;
  fixed_.encryption = settings.encryption;
  fixed_.cipher = settings.cipher;
  fixed_.payload_digest = settings.payload_digest;
  return *this;
}

RecordBuilder& RecordBuilder::driver_context(uint64_t value) {
  fixed_.driver_context = value;
  return *this;
}

RecordBuilder& RecordBuilder::local(const NetAddr& address) { return local_list(attribute_list(address)); }

RecordBuilder& RecordBuilder::remote(const NetAddr& address) { return remote_list(attribute_list(address)); }

RecordBuilder& RecordBuilder::local_list(Bytes list) {
  local_ = std::move(list);
  return *this;
}

RecordBuilder& RecordBuilder::remote_list(Bytes list) {
  remote_ = std::move(list);
  return *this;
}

RecordBuilder& RecordBuilder::pipeline_data(int index, Bytes bytes) {
  // Only the index's lowest bit counts: 2 selects the first piece and 3 the second.
  pipeline_data_[index & 1] = std::move(bytes);
  return *this;
}

RecordBuilder& RecordBuilder::pipeline_keys(int index, Bytes bytes) {
  pipeline_keys_[index & 1] = std::move(bytes);
  return *this;
}

Bytes RecordBuilder::build() const {
  // The pieces are listed in layout order, each paired with the offset of its blob reference in
  // the fixed part.
  const std::pair<size_t, const Bytes*> pieces[] = {
      {offsetof(SecurityAssociation, local), &local_},
      {offsetof(SecurityAssociation, remote), &remote_},
      {offsetof(SecurityAssociation, pipeline_data), &pipeline_data_[0]},
      {offsetof(SecurityAssociation, pipeline_data) + sizeof(SaBlobRef), &pipeline_data_[1]},
      {offsetof(SecurityAssociation, pipeline_keys), &pipeline_keys_[0]},
      {offsetof(SecurityAssociation, pipeline_keys) + sizeof(SaBlobRef), &pipeline_keys_[1]},
  };
  Bytes record(kSaFixedPartBytes);
  // The fixed fields come from fixed_ as set, and every blob reference copied here is overwritten
  // below.
  std::memcpy(record.data(), &fixed_, sizeof fixed_);
  for (const auto& [ref, piece] : pieces) {
    // For example, with a 27-byte local list and a 27-byte remote list, remote gets offset 27 and
    // the first pipeline data gets 54. An empty piece gets length 0, which list_at treats as
    // missing.
    put_ref(record, ref, static_cast<uint32_t>(piece->size()),
            static_cast<uint32_t>(record.size() - kSaFixedPartBytes));
    record.insert(record.end(), piece->begin(), piece->end());
  }
  if (record.size() < kSaMinimumBytes) record.resize(kSaMinimumBytes);
  return record;
}

}  // namespace association_records
