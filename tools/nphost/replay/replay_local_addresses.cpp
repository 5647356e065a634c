// The protected host's own addresses while a capture plays. See replay_local_addresses.h.

#include "replay_local_addresses.h"

#include "km/status.h"
#include "output/report.h"
#include "records/local_addresses.h"

namespace nphost {

// The double is built from Corbel's routines, looked up by name in the loaded image.
ReplayLocalAddresses::ReplayLocalAddresses(const DriverImage& corbel, const HostDescription& host)
    : double_(peers::hostauth::CorbelRoutines::by_name(
          [&corbel](const char* name) { return corbel.routine<void>(name); })) {
  association_records::LocalAddressesBuilder list;
  for (const HostNic& nic : host.nics) {
    if (nic.ipv4) list.ipv4(nic.ipv4->v4_host_order(), nic.ipv4->v4_host_order() | 0xFF);
    if (nic.ipv6) list.ipv6(nic.ipv6->bytes);
  }
  const NTSTATUS status = double_.push_local_addresses(list.build());
  // On failure ok_ takes whatever report_status returns.
  ok_ = NT_SUCCESS(status) || report_status(status, "the host's own addresses pushed");
}

ReplayLocalAddresses::~ReplayLocalAddresses() {
  // Pushing an empty list takes the addresses back. A failure is only reported, since a destructor
  // should not throw.
  const NTSTATUS status = double_.push_local_addresses(association_records::LocalAddressesBuilder().build());
  if (!NT_SUCCESS(status)) report_status(status, "the host's own addresses taken back");
}

}  // namespace nphost
