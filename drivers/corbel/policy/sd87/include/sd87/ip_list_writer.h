// Builders of the records of the IP black and white lists container ("USN-ILBW"): the information
// record (type 16) with the numbers of lists to expect, and a list (type 17), black or white, with
// its name, its text and its four address arrays.
//
//   ContainerBuilder().add(IPListsInformationRecord().expected(1, 1))
//                     .add(IPListRecord().black(true).name(u"ads").ipv4_ranges({{0x0A000000, 0x0A0000FF}}))
//                     .build();
//
// Addresses are in the stored encoding of NetAddr (sd87/net_addr_text.h parses text into it): an
// IPv4 address a u32 with the first octet most significant, an IPv6 one 16 bytes in network order.
//
// Ordinary C++: values, std::vector, exceptions for misuse.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sd87/writer.h"

namespace sd87::writer {

using IPv6Address = std::array<uint8_t, 16>;

// Record type 16, zeroed: no list expected.
class IPListsInformationRecord : public NamedRecord<IPListsInformationRecord> {
 public:
  static constexpr uint8_t kType = IP_LISTS_INFORMATION;

  IPListsInformationRecord() : NamedRecord(kLayoutIPListsInformation) {}

  IPListsInformationRecord& expected(uint16_t black, uint16_t white) {
    set_u16(kIPListsExpectedBlackOffset, black);
    set_u16(kIPListsExpectedWhiteOffset, white);
    return *this;
  }
};

// Record type 17, zeroed: a white list without name, text or addresses.
class IPListRecord : public NamedRecord<IPListRecord> {
 public:
  static constexpr uint8_t kType = IP_LISTS_LIST;

  IPListRecord() : NamedRecord(kLayoutIPList) {}

  IPListRecord& flags(uint32_t value) { return with_u32(kIPListFlagsOffset, value); }
  IPListRecord& black(bool on) { return with_bit(kIPListFlagsOffset, 0, on); }
  // UTF-16 with a trailing zero unit.
  IPListRecord& name(const std::u16string& text) { return with_blob(kIPListNameRef, utf16_with_zero(text)); }
  IPListRecord& text(const std::u16string& text) { return with_blob(kIPListTextRef, utf16_with_zero(text)); }
  IPListRecord& ipv4_addresses(const std::vector<uint32_t>& addresses);
  IPListRecord& ipv4_ranges(const std::vector<std::pair<uint32_t, uint32_t>>& ranges);
  IPListRecord& ipv6_addresses(const std::vector<IPv6Address>& addresses);
  IPListRecord& ipv6_ranges(const std::vector<std::pair<IPv6Address, IPv6Address>>& ranges);
  // All four arrays from text, each entry an address ("10.0.0.1", "2001:db8::1") or a range of two
  // addresses of one family ("10.0.0.0-10.0.0.255"), kept in the given order within its array.
  // MalformedAddress (sd87/net_addr_text.h) for anything else.
  IPListRecord& addresses(const std::vector<std::string>& texts);

  // The reference of array `kind` (IPRangeListArrayKind order: IPv4 addresses, IPv4 ranges, IPv6
  // addresses, IPv6 ranges) in the fixed part.
  static constexpr uint32_t array_ref(uint32_t kind) { return kIPListAddressArraysRef + kind * BLOB_REF_SIZE; }

  static Bytes utf16_with_zero(const std::u16string& text);
};

}  // namespace sd87::writer
