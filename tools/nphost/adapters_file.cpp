/*
 * Parses the adapters file into an AdaptersFile. read_list_file splits each line into fields, and
 * the callback checks the field count and converts GUIDs, hardware addresses, numbers and names.
 * Any bad line throws a runtime_error that ends the reading.
 */
#include "adapters_file.h"

#include <cctype>
#include <stdexcept>

#include "corbel/adapter_connections.h"
#include "km/rtl.h"
#include "list_lines.h"

namespace nphost {

namespace {

// RtlGUIDFromString gets a byte-counted UNICODE_STRING without NUL, so 38 characters give Length
// 76.
GUID guid_of(const std::string& text) {
  const std::u16string wide_text = wide(text);
  const auto bytes = static_cast<USHORT>(wide_text.size() * sizeof(char16_t));
  const UNICODE_STRING counted = {bytes, bytes, const_cast<PWCH>(wide_text.data())};
  GUID guid;
  if (!NT_SUCCESS(RtlGUIDFromString(&counted, &guid))) throw std::runtime_error("not a braced GUID: " + text);
  return guid;
}

// Two hex digits a byte, separated by "-" or ":".
std::vector<UCHAR> hardware_address_of(const std::string& text) {
  const auto refuse = [&text] { return std::runtime_error("not a hardware address of 1 to 32 bytes: " + text); };
  std::vector<UCHAR> address;
  // "AA:bb" reads AA at 0 and bb at 3, then stops because 3 + 2 is the length. A trailing
  // separator or an empty text fails the two-digit test, so at least one byte is read.
  for (size_t at = 0;; at += 3) {
    if (at + 2 > text.size() || !std::isxdigit(static_cast<unsigned char>(text[at])) ||
        !std::isxdigit(static_cast<unsigned char>(text[at + 1]))) {
      throw refuse();
    }
    address.push_back(static_cast<UCHAR>(std::stoul(text.substr(at, 2), nullptr, 16)));
    if (at + 2 == text.size()) break;
    if (text[at + 2] != '-' && text[at + 2] != ':') throw refuse();
  }
  // The size limit applies only once every byte is parsed.
  if (address.size() > kAdapterAddressMaxLength) throw refuse();
  return address;
}

}  // namespace

AdaptersFile read_adapters(const std::filesystem::path& file) {
  AdaptersFile adapters;
  read_list_file(file, [&adapters](const std::vector<std::string>& fields) {
    if (fields[0] == "lan") {
      if (fields.size() != 4) throw std::runtime_error("a LAN connection needs a GUID, an address and a status");
      adapters.lans.push_back(
          {guid_of(fields[1]), hardware_address_of(fields[2]), static_cast<UCHAR>(number_of(fields[3], 0xFF))});
    } else if (fields[0] == "wan") {
      if (fields.size() != 4) throw std::runtime_error("a WAN link needs two addresses and a name");
      WanLink wan{hardware_address_of(fields[1]), hardware_address_of(fields[2]), wide(fields[3])};
      // Later lookups pass one length for both addresses, so they must match.
      if (wan.remote.size() != wan.local.size()) throw std::runtime_error("a WAN link's addresses differ in length");
      if (wan.name.empty()) throw std::runtime_error("a WAN link needs a name");
      adapters.wans.push_back(std::move(wan));
    } else if (fields[0] == "ras") {
      if (fields.size() != 5) throw std::runtime_error("a RAS entry needs a push, a GUID, a name and a string");
      const uint64_t push = number_of(fields[1], 2);
      // Push 0 is refused; 1 goes to the first list and any other accepted value to the second.
      if (push == 0) throw std::runtime_error("a RAS entry goes in push 1 or 2");
      RasEntry entry{guid_of(fields[2]), wide(fields[3]), wide(fields[4])};
      (push == 1 ? adapters.first_ras_list : adapters.second_ras_list).push_back(std::move(entry));
    } else {
      throw std::runtime_error("unknown entry " + fields[0] + " (lan, wan or ras)");
    }
  });
  return adapters;
}

}  // namespace nphost
