// Control of the network interfaces NETIO.SYS reports (netio/netioapi.h), for tests, the host
// simulator and host programs: NICs with their interface row, an IP interface per family and
// unicast addresses, added, changed and removed by hand, each change notified to the registered
// callbacks with its type. Also the delivery of notifications on two threads at once and the MIB
// tables handed out and not yet freed. PASSIVE_LEVEL, threads the kernel knows; not for driver
// code. The routines' failures are switched with km::control::fail_routine.
//
// Every kernel start begins without NICs or registrations. The kernel's stop reports the
// registrations not cancelled, the notifications still queued and the tables not freed, and
// forgets them.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "km/pool.h"
#include "netio/netioapi.h"

namespace netio::control {

// The pool tag of the MIB tables, for failing their allocations.
inline constexpr ULONG kMibTablePoolTag = km::pool_tag("MibT");

// A NIC. Its interface row's InterfaceLuid and InterfaceIndex name it (neither 0, both unique);
// the IP interface rows and the addresses take them (and the rows their Family) from where they
// sit, whatever they held.
struct Nic {
  MIB_IF_ROW2 row{};
  std::optional<MIB_IPINTERFACE_ROW> ipv4;
  std::optional<MIB_IPINTERFACE_ROW> ipv6;
  // Each of the family of an IP interface the NIC has, no address twice.
  std::vector<MIB_UNICASTIPADDRESS_ROW> addresses;
};

// Each call below changes nothing and answers false for what it names wrongly (a LUID no NIC
// has, a family the NIC lacks or has already, a second NIC with a LUID or index in use, an
// address of a family without an IP interface or already there). What it changes is notified
// in this order, one notification per row, each to every registration of its kind and family.

// Adds a NIC: its IP interfaces (IPv4 first) MibAddInstance, then its addresses, in order.
bool add_nic(const Nic& nic);
// Removes a NIC: its addresses MibDeleteInstance, then its IP interfaces.
bool remove_nic(NET_LUID luid);
// Replaces a NIC's interface row (its LUID and index stay): each of its IP interfaces
// MibParameterNotification, since drivers learn of interface changes through them.
bool set_nic_row(const MIB_IF_ROW2& row);

// Adds the IP interface of row.Family to the NIC of row.InterfaceLuid (MibAddInstance), or
// replaces the one it has (MibParameterNotification).
bool set_ip_interface(const MIB_IPINTERFACE_ROW& row);
// Removes an IP interface: its addresses MibDeleteInstance, then the interface.
bool remove_ip_interface(NET_LUID luid, ADDRESS_FAMILY family);

// Adds the address to the NIC of row.InterfaceLuid (MibAddInstance), or replaces the equal
// address it has (MibParameterNotification).
bool set_address(const MIB_UNICASTIPADDRESS_ROW& row);
bool remove_address(NET_LUID luid, const SOCKADDR_INET& address);

// Queues the row, unchecked and as it is, to every registration of its kind and of its family (or
// AF_UNSPEC), with the type; no NIC changes. For tests of callbacks given rows no change of the
// NICs makes (an unknown family, an interface no NIC has).
void notify_ip_interface(const MIB_IPINTERFACE_ROW& row, MIB_NOTIFICATION_TYPE type);
void notify_address(const MIB_UNICASTIPADDRESS_ROW& row, MIB_NOTIFICATION_TYPE type);

// The NICs, in the order they were added.
std::vector<Nic> nics();
std::optional<Nic> nic(NET_LUID luid);

// The next `count` notifications (one row to one registration counts once) call the callback
// on two worker threads at once, with equal rows. 0 switches it off.
void deliver_on_two_threads(ULONG count);

// Returns once every notification queued has been delivered and no callback runs; at once when
// none is queued or running. Not from a callback, which would wait for itself.
void wait_for_notifications();

// Registrations not cancelled yet, and notifications queued and not yet begun.
size_t registrations();
size_t notifications_queued();
// Tables GetIpInterfaceTable and GetUnicastIpAddressTable handed out that FreeMibTable has not
// freed.
size_t mib_tables_outstanding();

}  // namespace netio::control
