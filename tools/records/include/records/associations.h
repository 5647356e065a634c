// Builders of address attribute lists and of security-association records, for the tests, the
// fuzz seeds, the benchmarks and nphost. Lists come from a NetAddr as Corbel converts one, or entry
// by entry with any types, lengths and layout; records are laid out as the outside driver lays
// them out (the fixed part, then the local list, the remote list and the pipeline's pieces). The
// broken forms Corbel refuses are the tests', testing/records/faults.h.
//
// The offsets come from the exported header (corbel/associations.h), which Corbel reads too.
// Ordinary C++: values, std::vector, exceptions for misuse.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corbel/associations.h"
#include "corbel/net_addr.h"

namespace association_records {

using Bytes = std::vector<uint8_t>;

// ---- Endpoints

// An IPv4 endpoint: the address as a host-order number (10.0.0.1 is 0x0A000001).
NetAddr ipv4_endpoint(uint32_t host_order, uint16_t port = 0, uint8_t protocol = 0);
// An IPv6 endpoint in 2001::/16: the address's last byte.
NetAddr ipv6_endpoint(uint8_t last_byte, uint16_t port = 0, uint8_t protocol = 0);

// ---- Attribute lists

// The list Corbel builds from the address: its address, protocol and port entries, the capacity
// exactly what they take. Throws std::invalid_argument for a family other than IPv4 and IPv6.
Bytes attribute_list(const NetAddr& address);

class AttributeListBuilder {
 public:
  // Entries in the order given; the length is the value's plus the 4-byte type.
  AttributeListBuilder& entry(uint32_t type, Bytes value);
  AttributeListBuilder& ipv4(uint32_t host_order_address);
  AttributeListBuilder& ipv6(const std::array<uint8_t, 16>& address);
  AttributeListBuilder& protocol(uint8_t protocol);
  AttributeListBuilder& port(uint16_t port);
  // Bytes between the index and the first entry (an odd count puts the entries at odd offsets).
  AttributeListBuilder& gap(uint32_t bytes);
  // The index after the entries instead of before them (a non-zero index offset).
  AttributeListBuilder& index_last();
  // The header's capacity field; by default the bytes used.
  AttributeListBuilder& capacity(uint32_t bytes);

  Bytes build() const;

 private:
  std::vector<std::pair<uint32_t, Bytes>> entries_;
  uint32_t gap_ = 0;
  bool index_last_ = false;
  int64_t capacity_ = -1;
};

// The address, protocol and port a list holds, from its first address, protocol and port
// entries; nullopt without an address entry. For lists that passed Corbel's checks.
std::optional<NetAddr> net_addr_of(const AddressAttributeList* list);

// ---- Records

// The transform settings the packet pipeline reads (SecurityAssociation's fields of that name).
struct TransformSettings {
  uint32_t header_scope = 0;    // 0 or 1 none, 2 the IPv4 header, 3 the whole datagram
  uint32_t header_digest = 0;   // 0 HMAC-MD5, 2 HMAC-SHA-1, 3 the own keyed digest, other none
  uint32_t marking = 0;         // above 0: marked
  uint32_t marking_mode = 0;    // 0 compact, 1 fixed
  uint32_t encryption = 0;      // above 0: payload encryption
  uint32_t cipher = 0;          // 0 null, 1 AES-128
  uint32_t payload_digest = 0;  // 0 none, 1 HMAC-MD5, 2 HMAC-SHA-1, 3 the own keyed digest
};

class RecordBuilder {
 public:
  RecordBuilder& flags(uint32_t flags);
  RecordBuilder& direction(uint8_t direction);
  RecordBuilder& cookie(uint64_t cookie);
  RecordBuilder& asynchronous();
  RecordBuilder& spi(uint32_t spi);
  RecordBuilder& sequence(uint32_t sequence);
  RecordBuilder& access_token_id(uint64_t id);
  // What the packet pipeline reads of its transforms: the protection mode (kSaProtect* bits), the
  // no-replay-check flag and the settings; the keys are pipeline_keys.
  RecordBuilder& protection_mode(uint32_t mode);
  RecordBuilder& no_replay_check(bool off);
  RecordBuilder& transforms(const TransformSettings& settings);
  // The driver-context field as the caller leaves it (Corbel overwrites it).
  RecordBuilder& driver_context(uint64_t value);
  // The address lists: from addresses, or as bytes (an empty list is a missing one).
  RecordBuilder& local(const NetAddr& address);
  RecordBuilder& remote(const NetAddr& address);
  RecordBuilder& local_list(Bytes list);
  RecordBuilder& remote_list(Bytes list);
  // The pipeline's pieces (index 0 or 1 of each pair).
  RecordBuilder& pipeline_data(int index, Bytes bytes);
  RecordBuilder& pipeline_keys(int index, Bytes bytes);

  // The fixed part, then the variable part, and zeros up to 256 bytes.
  Bytes build() const;

 private:
  SecurityAssociation fixed_{};
  Bytes local_;
  Bytes remote_;
  Bytes pipeline_data_[2];
  Bytes pipeline_keys_[2];
};

// The record's bytes as the exports take them.
inline const SecurityAssociation* as_record(const Bytes& bytes) {
  return reinterpret_cast<const SecurityAssociation*>(bytes.data());
}

// A record's address lists, null when missing.
const AddressAttributeList* local_list_of(const SecurityAssociation* record);
const AddressAttributeList* remote_list_of(const SecurityAssociation* record);

}  // namespace association_records
