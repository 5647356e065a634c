// Rows of the network stack's interface tables (netio/netioapi.h) and NICs built from them
// (netio/control/interfaces.h), for tests, the host simulator and host programs (nphost): an
// Ethernet adapter, a WAN (PPP) link, a wireless WAN modem and a dual-stack Ethernet adapter.
// Every value of these NICs follows from the interface index, so NICs of different indices never
// clash: LUID (type, index), GUID, hardware address 02:00:00:00:00:<index>,
// alias "<kind> <index>", IPv4 address 10.0.<index>.2/24, IPv6 fd00::<index>:2/64 and the
// link-local fe80::<index>/64.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "netio/control/interfaces.h"
#include "netio/netioapi.h"

namespace netio::control {

using Mac = std::array<UCHAR, 6>;
using Ipv6Bytes = std::array<UCHAR, 16>;

NET_LUID luid(IFTYPE type, NET_IFINDEX index);
GUID interface_guid(NET_IFINDEX index);
Mac mac(NET_IFINDEX index);

SOCKADDR_INET ipv4(UCHAR a, UCHAR b, UCHAR c, UCHAR d);
SOCKADDR_INET ipv6(const Ipv6Bytes& bytes, ULONG scope_id = 0);

// An interface row: up, connected, send and receive, with the hardware address as current and
// permanent address (none when `hardware` is empty), MTU 1500 and the alias (at most 256
// characters) as alias and description.
MIB_IF_ROW2 if_row(IFTYPE type, NET_IFINDEX index, std::u16string_view alias, NDIS_MEDIUM medium,
                   NDIS_PHYSICAL_MEDIUM physical_medium, NET_IF_ACCESS_TYPE access, std::span<const UCHAR> hardware);

// An IP interface row of the family, connected, with the MTU; the NIC fills in LUID and index.
MIB_IPINTERFACE_ROW ip_interface_row(ADDRESS_FAMILY family, ULONG mtu = 1500);
// A manual, preferred address of unlimited lifetime with its on-link prefix length; the NIC fills
// in LUID and index.
MIB_UNICASTIPADDRESS_ROW address_row(const SOCKADDR_INET& address, UINT8 prefix_length);

// NICs: their interface row, IP interfaces and addresses.
// Ethernet (IF_TYPE_ETHERNET_CSMACD, 802.3): IPv4 only.
netio::control::Nic ethernet_nic(NET_IFINDEX index);
// A WAN link (IF_TYPE_PPP, NdisMediumWan, point to point, no hardware address): IPv4 only.
netio::control::Nic wan_nic(NET_IFINDEX index);
// A wireless WAN modem (IF_TYPE_WWANPP, NdisMediumWirelessWan, point to point): IPv4 only.
netio::control::Nic wireless_wan_nic(NET_IFINDEX index);
// Ethernet with IPv4 and IPv6: the IPv4 address, then the global and link-local IPv6 addresses.
netio::control::Nic dual_stack_nic(NET_IFINDEX index);

}  // namespace netio::control
