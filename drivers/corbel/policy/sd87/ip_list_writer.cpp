// The IP list record builders. See sd87/ip_list_writer.h.

#include "sd87/ip_list_writer.h"

#include <cstring>

#include "sd87/net_addr_text.h"

namespace sd87::writer {

namespace {

// Takes as many bytes from the parsed address as an IPv6Address holds, in stored order, for the
// blobs that copy them out byte for byte.
IPv6Address ipv6_of(const NetAddr& address) {
  IPv6Address bytes;
  std::memcpy(bytes.data(), address.address, bytes.size());
  return bytes;
}

// Reads the first four stored bytes as a number in the machine's byte order. append_le32 later
// writes it little-endian, so on a little-endian machine the blob gets the bytes in the order
// parse_net_addr stored them.
uint32_t ipv4_of(const NetAddr& address) {
  uint32_t number;
  std::memcpy(&number, address.address, sizeof number);
  return number;
}

}  // namespace

// Each unit goes out low byte first, then two zero bytes end the text: u"ab" gives 61 00 62 00 00
// 00, and an empty text gives only the two zeros.
Bytes IPListRecord::utf16_with_zero(const std::u16string& text) {
  Bytes bytes;
  for (char16_t unit : text) {
    bytes.push_back(static_cast<uint8_t>(unit));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

// Packs the addresses back to back, four little-endian bytes each, as one blob behind array
// reference 0.
IPListRecord& IPListRecord::ipv4_addresses(const std::vector<uint32_t>& addresses) {
  Bytes bytes;
  for (uint32_t address : addresses) append_le32(bytes, address);
  return with_blob(array_ref(0), bytes);
}

// Each range takes eight bytes, first then last, in the order given.
IPListRecord& IPListRecord::ipv4_ranges(const std::vector<std::pair<uint32_t, uint32_t>>& ranges) {
  Bytes bytes;
  for (const auto& [first, last] : ranges) {
    append_le32(bytes, first);
    append_le32(bytes, last);
  }
  return with_blob(array_ref(1), bytes);
}

IPListRecord& IPListRecord::ipv6_addresses(const std::vector<IPv6Address>& addresses) {
  Bytes bytes;
  for (const IPv6Address& address : addresses) bytes.insert(bytes.end(), address.begin(), address.end());
  return with_blob(array_ref(2), bytes);
}

IPListRecord& IPListRecord::ipv6_ranges(const std::vector<std::pair<IPv6Address, IPv6Address>>& ranges) {
  Bytes bytes;
  for (const auto& [first, last] : ranges) {
    bytes.insert(bytes.end(), first.begin(), first.end());
    bytes.insert(bytes.end(), last.begin(), last.end());
  }
  return with_blob(array_ref(3), bytes);
}

IPListRecord& IPListRecord::addresses(const std::vector<std::string>& texts) {
  std::vector<uint32_t> v4_addresses;
  std::vector<std::pair<uint32_t, uint32_t>> v4_ranges;
  std::vector<IPv6Address> v6_addresses;
  std::vector<std::pair<IPv6Address, IPv6Address>> v6_ranges;
  for (const std::string& text : texts) {
    // With no dash, find gives npos and the substr below takes the whole text.
    const size_t dash = text.find('-');
    const NetAddr first = parse_net_addr(std::string_view(text).substr(0, dash));
    if (first.family == kNetAddrFamilyUnset) throw MalformedAddress("not an address: '" + text + "'");
    if (dash == std::string::npos) {
      if (first.family == kNetAddrFamilyIPv4) {
        v4_addresses.push_back(ipv4_of(first));
      } else {
        v6_addresses.push_back(ipv6_of(first));
      }
      continue;
    }
    // Everything after the first dash, so a second dash stays in this part for parse_net_addr to
    // judge.
    const NetAddr last = parse_net_addr(std::string_view(text).substr(dash + 1));
    if (last.family != first.family) throw MalformedAddress("a range's ends differ in family: '" + text + "'");
    if (first.family == kNetAddrFamilyIPv4) {
      v4_ranges.emplace_back(ipv4_of(first), ipv4_of(last));
    } else {
      v6_ranges.emplace_back(ipv6_of(first), ipv6_of(last));
    }
  }
  // All four setters run, so a text list with only IPv4 addresses still passes empty byte strings
  // to the three other references.
  return ipv4_addresses(v4_addresses).ipv4_ranges(v4_ranges).ipv6_addresses(v6_addresses).ipv6_ranges(v6_ranges);
}

}  // namespace sd87::writer
