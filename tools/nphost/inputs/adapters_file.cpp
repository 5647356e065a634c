/*
 * Parses an adapters file into LAN NICs present at the start and added later, addresses added to
 * NICs, removed NICs, WAN links and two RAS lists. Each line goes through read_list_file to the
 * lambda in read_adapters, which checks it against the lines already read. NicNames remembers
 * every lan and lan-added NIC, so duplicates are refused and removals find their NIC. guid_of,
 * hardware_address_of and nic_address_of each turn one field into a value, or throw
 * std::runtime_error quoting the field.
 */
#include "inputs/adapters_file.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

#include "base/text.h"
#include "corbel/adapter_connections.h"
#include "inputs/list_lines.h"
#include "inputs/local_addresses_file.h"
#include "km/rtl.h"

namespace nphost {

GUID guid_of(const std::string& text) {
  // RtlGUIDFromString takes a counted UTF-16 string whose Length and MaximumLength are byte
  // counts, two bytes a character.
  const std::u16string wide_text = wide(text);
  const auto bytes = static_cast<USHORT>(wide_text.size() * sizeof(char16_t));
  const UNICODE_STRING counted = {bytes, bytes, const_cast<PWCH>(wide_text.data())};
  GUID guid;
  // Which forms pass is left to RtlGUIDFromString; the fault text asks for the braced form.
  if (!NT_SUCCESS(RtlGUIDFromString(&counted, &guid))) throw std::runtime_error("not a braced GUID: " + text);
  return guid;
}

std::vector<UCHAR> hardware_address_of(const std::string& text) {
  const auto refuse = [&text] { return std::runtime_error("not a hardware address of 1 to 32 bytes: " + text); };
  std::vector<UCHAR> address;
  // Two hex digits every three characters, the third being a separator. Example: "00-15-5d:01"
  // gives 4 bytes, with mixed separators allowed; "00-", "" and a lone digit are refused.
  for (size_t at = 0;; at += 3) {
    if (at + 2 > text.size() || !std::isxdigit(static_cast<unsigned char>(text[at])) ||
        !std::isxdigit(static_cast<unsigned char>(text[at + 1]))) {
      throw refuse();
    }
    address.push_back(static_cast<UCHAR>(std::stoul(text.substr(at, 2), nullptr, 16)));
    // The text must end exactly after a byte pair; otherwise a '-' or ':' must follow it.
    if (at + 2 == text.size()) break;
    if (text[at + 2] != '-' && text[at + 2] != ':') throw refuse();
  }
  // The length limit is checked only after the whole text parses.
  if (address.size() > kAdapterAddressMaxLength) throw refuse();
  return address;
}

bool same_guid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

namespace {

// "<address>/<prefix length>" of the family.
NicAddress nic_address_of(const std::string& text, USHORT family) {
  const size_t slash = text.find('/');
  // Without a slash, substr takes the whole text, so the address is parsed before the missing
  // slash is refused.
  const NetAddr address = address_of(text.substr(0, slash));
  if (slash == std::string::npos || address.family != family) {
    throw std::runtime_error(std::string("not an ") + (family == kNetAddrFamilyIPv4 ? "IPv4" : "IPv6") +
                             " address with a prefix length: " + text);
  }
  const uint64_t limit = family == kNetAddrFamilyIPv4 ? 32 : 128;
  return {address, static_cast<UCHAR>(number_of(text.substr(slash + 1), limit))};
}

LanAdapter lan_of(const std::vector<std::string>& fields) {
  if (fields.size() != 5 && fields.size() != 6) {
    throw std::runtime_error(
        "a LAN NIC needs a GUID, a hardware address, a media status and an IPv4 address, and may have an IPv6 address");
  }
  // Fields: kind, GUID, hardware address, media status (limit 1), IPv4 address with prefix, and an
  // optional IPv6 address with prefix; without it lan.ipv6 stays unset.
  LanAdapter lan{guid_of(fields[1]), hardware_address_of(fields[2]), static_cast<UCHAR>(number_of(fields[3], 1)),
                 nic_address_of(fields[4], kNetAddrFamilyIPv4)};
  if (fields.size() == 6) lan.ipv6 = nic_address_of(fields[5], kNetAddrFamilyIPv6);
  return lan;
}

// The NICs of the lan and lan-added lines so far, and those removed.
class NicNames {
 public:
  void add(const LanAdapter& lan) {
    // A GUID may appear on only one lan or lan-added line.
    if (find(lan.guid) != nullptr) throw std::runtime_error("NIC " + platform::guid_text(lan.guid) + " given twice");
    nics_.push_back(lan);
  }
  const LanAdapter& get(const GUID& guid) const {
    const LanAdapter* lan = find(guid);
    if (lan == nullptr) throw std::runtime_error("NIC " + platform::guid_text(guid) + " is not declared");
    return *lan;
  }

 private:
  const LanAdapter* find(const GUID& guid) const {
    const auto found =
        std::find_if(nics_.begin(), nics_.end(), [&guid](const LanAdapter& lan) { return same_guid(lan.guid, guid); });
    return found == nics_.end() ? nullptr : &*found;
  }
  std::vector<LanAdapter> nics_;
};

}  // namespace

AdaptersFile read_adapters(const std::filesystem::path& file) {
  AdaptersFile adapters;
  NicNames nics;
  read_list_file(file, [&adapters, &nics](const std::vector<std::string>& fields) {
    if (fields[0] == "lan" || fields[0] == "lan-added") {
      // Every lan line must come before the first lan-added line.
      if (fields[0] == "lan" && !adapters.added_lans.empty()) {
        throw std::runtime_error("a lan line comes before the lan-added lines");
      }
      const LanAdapter lan = lan_of(fields);
      nics.add(lan);
      (fields[0] == "lan" ? adapters.lans : adapters.added_lans).push_back(lan);
    } else if (fields[0] == "lan-address") {
      if (fields.size() != 3) throw std::runtime_error("a NIC's new address needs the NIC's GUID and the address");
      const GUID guid = guid_of(fields[1]);
      // Addresses can be added only to NICs of lan lines, not to those of lan-added lines.
      const auto at = std::find_if(adapters.lans.begin(), adapters.lans.end(),
                                   [&guid](const LanAdapter& lan) { return same_guid(lan.guid, guid); });
      if (at == adapters.lans.end()) {
        throw std::runtime_error("NIC " + platform::guid_text(guid) + " is not one of the lan lines");
      }
      const LanAdapter& lan = *at;
      // Any ':' marks the address as IPv6, which then needs a NIC with an IPv6 interface.
      const bool ipv6 = fields[2].find(':') != std::string::npos;
      if (ipv6 && !lan.ipv6)
        throw std::runtime_error("NIC " + platform::guid_text(lan.guid) + " has no IPv6 interface");
      adapters.added_addresses.push_back(
          {lan.guid, nic_address_of(fields[2], ipv6 ? kNetAddrFamilyIPv6 : kNetAddrFamilyIPv4)});
    } else if (fields[0] == "lan-removed") {
      if (fields.size() != 2) throw std::runtime_error("a removed NIC is its GUID");
      // nics.get refuses a GUID that no lan or lan-added line declared; each NIC may be removed
      // once.
      const GUID guid = nics.get(guid_of(fields[1])).guid;
      if (std::any_of(adapters.removed_lans.begin(), adapters.removed_lans.end(),
                      [&guid](const GUID& removed) { return same_guid(removed, guid); })) {
        throw std::runtime_error("NIC " + platform::guid_text(guid) + " is removed twice");
      }
      adapters.removed_lans.push_back(guid);
    } else if (fields[0] == "wan") {
      if (fields.size() != 4) throw std::runtime_error("a WAN link needs two addresses and a name");
      WanLink wan{hardware_address_of(fields[1]), hardware_address_of(fields[2]), wide(fields[3])};
      // Both hardware addresses must have the same length, and the name must not be empty.
      if (wan.remote.size() != wan.local.size()) throw std::runtime_error("a WAN link's addresses differ in length");
      if (wan.name.empty()) throw std::runtime_error("a WAN link needs a name");
      adapters.wans.push_back(std::move(wan));
    } else if (fields[0] == "ras") {
      if (fields.size() != 5) throw std::runtime_error("a RAS entry needs a push, a GUID, a name and a string");
      // The push is read with a limit of 2 and 0 is refused, so only 1 or 2 pass; it selects
      // first_ras_list or second_ras_list.
      const uint64_t push = number_of(fields[1], 2);
      if (push == 0) throw std::runtime_error("a RAS entry goes in push 1 or 2");
      RasEntry entry{guid_of(fields[2]), wide(fields[3]), wide(fields[4])};
      (push == 1 ? adapters.first_ras_list : adapters.second_ras_list).push_back(std::move(entry));
    } else {
      throw std::runtime_error("unknown entry " + fields[0] +
                               " (lan, lan-address, lan-added, lan-removed, wan or ras)");
    }
  });
  return adapters;
}

}  // namespace nphost
