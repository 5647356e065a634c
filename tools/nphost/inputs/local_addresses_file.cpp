/*
 * Reads a list file into a LocalAddressesFile, one entry per line in file order. A local line
 * takes an IPv4 or IPv6 address and may add an IPv4 broadcast address. An ask line takes one
 * address, kept both as written and as parsed. Any other first word is refused.
 */
#include "inputs/local_addresses_file.h"

#include <cstring>
#include <stdexcept>

#include "inputs/list_lines.h"
#include "sd87/net_addr_text.h"

namespace nphost {

NetAddr address_of(const std::string& text) {
  const NetAddr address = sd87::writer::parse_net_addr(text);
  // An unset family is how this parser's result marks text it could not read as an address.
  if (address.family == kNetAddrFamilyUnset) throw std::runtime_error("not an IPv4 or IPv6 address: " + text);
  return address;
}

ULONG ipv4_value(const NetAddr& address) {
  ULONG value;
  // Copies the first four address bytes as they lie in memory, so the ULONG keeps their stored
  // byte order.
  std::memcpy(&value, address.address, sizeof value);
  return value;
}

LocalAddressesFile read_local_addresses(const std::filesystem::path& file) {
  LocalAddressesFile addresses;
  read_list_file(file, [&addresses](const std::vector<std::string>& fields) {
    if (fields[0] == "local") {
      if (fields.size() != 2 && fields.size() != 3) {
        throw std::runtime_error("a local address needs an address and may have a broadcast address");
      }
      LocalAddressEntry entry{address_of(fields[1])};
      if (fields.size() == 3) {
        const NetAddr broadcast = address_of(fields[2]);
        if (entry.address.family != kNetAddrFamilyIPv4 || broadcast.family != kNetAddrFamilyIPv4) {
          throw std::runtime_error("a broadcast address goes with an IPv4 address and is one");
        }
        entry.has_broadcast = true;
        entry.broadcast = ipv4_value(broadcast);
      }
      addresses.local.push_back(entry);
    } else if (fields[0] == "ask") {
      if (fields.size() != 2) throw std::runtime_error("an address asked about is one address");
      // The text is kept as written beside the parsed form.
      addresses.asked.push_back({fields[1], address_of(fields[1])});
    } else {
      throw std::runtime_error("unknown entry " + fields[0] + " (local or ask)");
    }
  });
  return addresses;
}

}  // namespace nphost
