/*
 * Reads the local-addresses file into entries to push and addresses to ask about. With Corbel
 * running, it builds Corbel's local-address list from the entries and pushes it through the
 * host-authentication double, whose routines are looked up by name in Corbel's image. It then asks
 * Corbel's AddrInfo_IsLocalAddress_NA about each asked address. The push comes before the
 * questions, so every answer is given against the list just pushed. Faults in the file are thrown
 * from the per-line callback as std::runtime_error.
 */
#include "local_addresses.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "corbel/local_addresses.h"
#include "hostauth/hostauth.h"
#include "list_lines.h"
#include "report.h"
#include "sd87/net_addr_text.h"
#include "testing/associations/local_addresses.h"

namespace nphost {

namespace {

// An IPv4 or IPv6 address; the empty text (no family) is refused.
NetAddr address_of(const std::string& text) {
  const NetAddr address = sd87::writer::parse_net_addr(text);
  if (address.family == kNetAddrFamilyUnset) throw std::runtime_error("not an IPv4 or IPv6 address: " + text);
  return address;
}

// Copies the address's leading sizeof(ULONG) bytes into a ULONG as they lie in memory, with no
// byte swap.
ULONG ipv4_value(const NetAddr& address) {
  ULONG value;
  std::memcpy(&value, address.address, sizeof value);
  return value;
}

// Keeps the file's order. An IPv6 entry copies all 16 bytes of its address. An IPv4 entry carries
// its broadcast only when the file gave one.
std::vector<UCHAR> local_list(const std::vector<LocalAddressEntry>& entries) {
  association_testing::LocalAddressesBuilder list;
  for (const LocalAddressEntry& entry : entries) {
    if (entry.address.family == kNetAddrFamilyIPv6) {
      association_testing::Ipv6Bytes bytes;
      std::memcpy(bytes.data(), entry.address.address, bytes.size());
      list.ipv6(bytes);
    } else if (entry.has_broadcast) {
      list.ipv4(ipv4_value(entry.address), entry.broadcast);
    } else {
      list.ipv4(ipv4_value(entry.address));
    }
  }
  return list.build();
}

}  // namespace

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
        // Both addresses are checked only once they have parsed, so a malformed broadcast reports
        // the parse fault first.
        if (entry.address.family != kNetAddrFamilyIPv4 || broadcast.family != kNetAddrFamilyIPv4) {
          throw std::runtime_error("a broadcast address goes with an IPv4 address and is one");
        }
        entry.has_broadcast = true;
        entry.broadcast = ipv4_value(broadcast);
      }
      addresses.local.push_back(entry);
    } else if (fields[0] == "ask") {
      if (fields.size() != 2) throw std::runtime_error("an address asked about is one address");
      // The text is kept exactly as written so that the printed line shows the address the way the
      // file wrote it.
      addresses.asked.push_back({fields[1], address_of(fields[1])});
    } else {
      throw std::runtime_error("unknown entry " + fields[0] + " (local or ask)");
    }
  });
  return addresses;
}

bool run_local_addresses(const DriverImage& corbel, const LocalAddressesFile& file) {
  peers::hostauth::HostAuth double_(
      peers::hostauth::CorbelRoutines::by_name([&corbel](const char* name) { return corbel.routine<void>(name); }));
  // Only the push decides the result; the questions below are printed whatever they answer.
  const bool ok = report_status(double_.push_local_addresses(local_list(file.local)),
                                std::to_string(file.local.size()) + " local addresses pushed");
  auto* is_local = corbel.routine<decltype(AddrInfo_IsLocalAddress_NA)>("AddrInfo_IsLocalAddress_NA");
  for (const AskedAddress& asked : file.asked) {
    // Each address is asked twice, first with the loopback flag FALSE and then with it TRUE, in
    // that order on the line.
    std::printf("nphost:   %s: local %d, with loopback %d\n", asked.text.c_str(), is_local(&asked.address, FALSE),
                is_local(&asked.address, TRUE));
  }
  return ok;
}

}  // namespace nphost
