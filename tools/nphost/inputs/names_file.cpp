/*
 * Reads a list file of name lines, each a name and an IPv4 address, into NameEntry values in file
 * order. The name is widened and the address is held as a ULONG. A file without any name is
 * refused.
 */
#include "inputs/names_file.h"

#include <stdexcept>

#include "common/bytes.h"
#include "inputs/list_lines.h"
#include "sd87/net_addr_text.h"

namespace nphost {

namespace {

ULONG ipv4_of(const std::string& text) {
  const NetAddr address = sd87::writer::parse_net_addr(text);
  if (address.family != kNetAddrFamilyIPv4) throw std::runtime_error("not an IPv4 address: " + text);
  // The four address bytes become one ULONG through read_le32.
  return read_le32(address.address);
}

}  // namespace

std::vector<NameEntry> read_names(const std::filesystem::path& file) {
  std::vector<NameEntry> names;
  read_list_file(file, [&](const std::vector<std::string>& fields) {
    // Exactly two fields with a non-empty name; an address that is not IPv4 is refused by ipv4_of.
    if (fields.size() != 2 || fields[0].empty()) throw std::runtime_error("a name needs its name and an address");
    names.push_back({wide(fields[0]), ipv4_of(fields[1])});
  });
  if (names.empty()) throw std::runtime_error(file.string() + ": no name");
  return names;
}

}  // namespace nphost
