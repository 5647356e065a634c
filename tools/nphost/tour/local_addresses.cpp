/*
 * Pushes the file's local addresses into Corbel through a host-authentication double whose
 * routines are Corbel's exports looked up by name. It then asks AddrInfo_IsLocalAddress_NA about
 * each asked address twice, with the loopback flag FALSE and then TRUE, and prints both answers.
 */
#include "local_addresses.h"

#include <cstdio>
#include <cstring>

#include "corbel/local_addresses.h"
#include "hostauth/hostauth.h"
#include "output/report.h"
#include "records/local_addresses.h"

namespace nphost {

namespace {

// Builds the record list the push carries. An IPv6 entry copies as many leading address bytes as
// Ipv6Bytes holds. Any other family is added as IPv4, with its broadcast only when the entry has
// one.
std::vector<UCHAR> local_list(const std::vector<LocalAddressEntry>& entries) {
  association_records::LocalAddressesBuilder list;
  for (const LocalAddressEntry& entry : entries) {
    if (entry.address.family == kNetAddrFamilyIPv6) {
      association_records::Ipv6Bytes bytes;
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

bool run_local_addresses(const DriverImage& corbel, const LocalAddressesFile& file) {
  peers::hostauth::HostAuth double_(
      peers::hostauth::CorbelRoutines::by_name([&corbel](const char* name) { return corbel.routine<void>(name); }));
  const bool ok = report_status(double_.push_local_addresses(local_list(file.local)),
                                std::to_string(file.local.size()) + " local addresses pushed");
  // The answers of this routine are only printed, never checked, so only the push's status decides
  // the result.
  auto* is_local = corbel.routine<decltype(AddrInfo_IsLocalAddress_NA)>("AddrInfo_IsLocalAddress_NA");
  for (const AskedAddress& asked : file.asked) {
    std::printf("nphost:   %s: local %d, with loopback %d\n", asked.text.c_str(), is_local(&asked.address, FALSE),
                is_local(&asked.address, TRUE));
  }
  return ok;
}

}  // namespace nphost
