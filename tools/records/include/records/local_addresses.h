// Builders of the local-address lists an outside driver pushes (AddrInfo_SetLocalAddresses): one
// attribute list per address (IPv4 with or without its broadcast address, IPv6, or any list the
// attribute-list builder makes), laid out with the index before or after them. For the tests, the
// fuzz seeds, the benchmarks, the peers' double and nphost; the broken forms Corbel refuses are the
// tests', testing/records/faults.h.
//
// The offsets come from the exported headers (corbel/local_addresses.h, corbel/associations.h),
// which Corbel reads too. Ordinary C++: values, std::vector, exceptions for misuse.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "corbel/local_addresses.h"
#include "records/associations.h"

namespace association_records {

using Ipv6Bytes = std::array<uint8_t, 16>;

// 2001:db8::<high>:<low>, told apart by its last two bytes.
Ipv6Bytes ipv6_address(uint8_t high, uint8_t low);

class LocalAddressesBuilder {
 public:
  // An IPv4 address (host order: 10.0.0.1 is 0x0A000001), with its subnet's broadcast address.
  LocalAddressesBuilder& ipv4(uint32_t host_order);
  LocalAddressesBuilder& ipv4(uint32_t host_order, uint32_t broadcast);
  LocalAddressesBuilder& ipv6(const Ipv6Bytes& address);
  // Any attribute list, as AttributeListBuilder builds it.
  LocalAddressesBuilder& attributes(Bytes list);
  // Bytes between the index and the first attribute list (an odd count puts them at odd offsets).
  LocalAddressesBuilder& gap(uint32_t bytes);
  // The index after the attribute lists instead of before them (a non-zero index offset).
  LocalAddressesBuilder& index_last();
  // A total of 0 with the count and data of the attribute lists: a list that holds nothing,
  // whatever its count says (sound).
  LocalAddressesBuilder& zero_total();

  // The header, then the data; its total and data size are the bytes after the header (0 without
  // attribute lists).
  Bytes build() const;

 private:
  std::vector<Bytes> lists_;
  uint32_t gap_ = 0;
  bool index_last_ = false;
  bool zero_total_ = false;
};

// The list's bytes as the export takes them.
inline const AddressAttributeList* as_local_addresses(const Bytes& bytes) {
  return reinterpret_cast<const AddressAttributeList*>(bytes.data());
}

}  // namespace association_records
