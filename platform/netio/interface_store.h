// What the interface and address routines share with the interfaces' control: the rows of the
// NICs, the change registrations and their worker threads, and the record of the MIB tables
// handed out.
#pragma once

#include <optional>
#include <vector>

#include "km/types.h"
#include "netio/netioapi.h"

namespace netio {

// The rows of a family (AF_UNSPEC: IPv4 then IPv6), each family in the order of the NICs and,
// for addresses, of each NIC's addresses.
std::vector<MIB_IPINTERFACE_ROW> ip_interface_rows(ADDRESS_FAMILY family);
std::vector<MIB_UNICASTIPADDRESS_ROW> address_rows(ADDRESS_FAMILY family);

// A NIC's rows, found by LUID, or by index when the LUID is 0.
std::optional<MIB_IPINTERFACE_ROW> find_ip_interface(ADDRESS_FAMILY family, NET_LUID luid, NET_IFINDEX index);
std::optional<MIB_IF_ROW2> find_nic_row(NET_LUID luid, NET_IFINDEX index);

enum class MibKind { kIpInterface, kAddress };

// A registration for changes of rows of that kind and family (AF_UNSPEC, AF_INET or AF_INET6);
// the callback is one of netioapi.h's callback types, as the kind says. With `initial`, one
// MibInitialNotification is queued.
HANDLE register_change_callback(MibKind kind, ADDRESS_FAMILY family, void* callback, PVOID context, bool initial);
// Ends a registration once none of its callbacks runs; false for a handle no registration has.
bool cancel_change_callback(HANDLE handle);

// Records a table handed out; forgets it, false for a block no table handed out is.
void mib_table_handed_out(void* table);
bool forget_mib_table(void* table);

}  // namespace netio
