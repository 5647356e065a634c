// The rows and NICs of netio/control/nics.h.

#include "netio/control/nics.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace netio::control {
namespace {

// Both the valid and the preferred lifetime of every address row built here are set to this value.
constexpr ULONG kForever = 0xFFFFFFFFu;

void put_text(WCHAR (&out)[IF_MAX_STRING_SIZE + 1], std::u16string_view text) {
  // The output array has one slot more than IF_MAX_STRING_SIZE, so longer text keeps its first
  // IF_MAX_STRING_SIZE characters and the terminator still fits.
  const size_t length = std::min<size_t>(text.size(), IF_MAX_STRING_SIZE);
  std::copy_n(text.begin(), length, out);
  out[length] = 0;
}

// For example, kind u"Ethernet" with index 3 gives u"Ethernet 3"; to_string yields ASCII digits,
// which are widened one by one.
std::u16string alias(std::u16string_view kind, NET_IFINDEX index) {
  std::u16string text(kind);
  text += u' ';
  for (char c : std::to_string(index)) text += static_cast<char16_t>(c);
  return text;
}

// The span views the Mac's own bytes without copying; in the calls below, the Mac from mac(index)
// is a temporary that lives until if_row has copied the bytes.
std::span<const UCHAR> bytes_of(const Mac& address) { return address; }

netio::control::Nic ipv4_nic(const MIB_IF_ROW2& row, NET_IFINDEX index) {
  netio::control::Nic nic;
  nic.row = row;
  nic.ipv4 = ip_interface_row(AF_INET);
  // The address is 10.0.index.2/24; the UCHAR cast keeps only the low byte of the index, so index
  // 258 gives 10.0.2.2.
  nic.addresses.push_back(address_row(ipv4(10, 0, static_cast<UCHAR>(index), 2), 24));
  return nic;
}

}  // namespace

NET_LUID luid(IFTYPE type, NET_IFINDEX index) {
  NET_LUID value{};
  value.Info.IfType = type;
  value.Info.NetLuidIndex = index;
  return value;
}

GUID interface_guid(NET_IFINDEX index) {
  // The index is added into the first field and also placed in the last byte, so distinct indexes
  // below 256 give distinct GUIDs.
  return GUID{0x6e657400u + index, 0x1f2e, 0x4a5b, {0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, static_cast<UCHAR>(index)}};
}

// For example, index 5 gives 02:00:00:00:00:05.
Mac mac(NET_IFINDEX index) { return {0x02, 0, 0, 0, 0, static_cast<UCHAR>(index)}; }

SOCKADDR_INET ipv4(UCHAR a, UCHAR b, UCHAR c, UCHAR d) {
  SOCKADDR_INET address{};
  address.Ipv4.sin_family = AF_INET;
  const UCHAR bytes[4] = {a, b, c, d};
  std::memcpy(address.Ipv4.sin_addr, bytes, sizeof bytes);
  return address;
}

SOCKADDR_INET ipv6(const Ipv6Bytes& bytes, ULONG scope_id) {
  SOCKADDR_INET address{};
  address.Ipv6.sin6_family = AF_INET6;
  // Every byte of the Ipv6Bytes array is copied, and the scope id is stored with it;
  // dual_stack_nic relies on this scope id for its link-local address.
  std::memcpy(address.Ipv6.sin6_addr, bytes.data(), bytes.size());
  address.Ipv6.sin6_scope_id = scope_id;
  return address;
}

MIB_IF_ROW2 if_row(IFTYPE type, NET_IFINDEX index, std::u16string_view name, NDIS_MEDIUM medium,
                   NDIS_PHYSICAL_MEDIUM physical_medium, NET_IF_ACCESS_TYPE access,
                   std::span<const UCHAR> hardware) {
  MIB_IF_ROW2 row{};
  row.InterfaceLuid = luid(type, index);
  row.InterfaceIndex = index;
  row.InterfaceGuid = interface_guid(index);
  put_text(row.Alias, name);
  put_text(row.Description, name);
  // The length is capped at IF_MAX_PHYS_ADDRESS_LENGTH; an empty span, as wan_nic passes, gives
  // length 0 and copies nothing.
  row.PhysicalAddressLength = static_cast<ULONG>(std::min<size_t>(hardware.size(), IF_MAX_PHYS_ADDRESS_LENGTH));
  std::copy_n(hardware.begin(), row.PhysicalAddressLength, row.PhysicalAddress);
  std::copy_n(hardware.begin(), row.PhysicalAddressLength, row.PermanentPhysicalAddress);
  // Every row gets the same fixed values from here on: an MTU of 1500, an up and connected state,
  // and 1 Gb/s in each direction.
  row.Mtu = 1500;
  row.Type = type;
  row.TunnelType = TUNNEL_TYPE_NONE;
  row.MediaType = medium;
  row.PhysicalMediumType = physical_medium;
  row.AccessType = access;
  row.DirectionType = NET_IF_DIRECTION_SENDRECEIVE;
  row.InterfaceAndOperStatusFlags.HardwareInterface = TRUE;
  row.InterfaceAndOperStatusFlags.ConnectorPresent = TRUE;
  row.OperStatus = IfOperStatusUp;
  row.AdminStatus = NET_IF_ADMIN_STATUS_UP;
  row.MediaConnectState = MediaConnectStateConnected;
  row.ConnectionType = NET_IF_CONNECTION_DEDICATED;
  row.TransmitLinkSpeed = 1000000000;
  row.ReceiveLinkSpeed = 1000000000;
  return row;
}

MIB_IPINTERFACE_ROW ip_interface_row(ADDRESS_FAMILY family, ULONG mtu) {
  MIB_IPINTERFACE_ROW row{};
  row.Family = family;
  row.UseAutomaticMetric = TRUE;
  row.RouterDiscoveryBehavior = RouterDiscoveryEnabled;
  row.LinkLocalAddressBehavior = LinkLocalDelayed;
  row.Metric = 25;
  // ipv4_nic and dual_stack_nic call this with one argument, so the MTU they get comes from the
  // header's default.
  row.NlMtu = mtu;
  row.Connected = TRUE;
  return row;
}

MIB_UNICASTIPADDRESS_ROW address_row(const SOCKADDR_INET& address, UINT8 prefix_length) {
  MIB_UNICASTIPADDRESS_ROW row{};
  row.Address = address;
  row.PrefixOrigin = IpPrefixOriginManual;
  row.SuffixOrigin = IpSuffixOriginManual;
  row.ValidLifetime = kForever;
  row.PreferredLifetime = kForever;
  row.OnLinkPrefixLength = prefix_length;
  row.DadState = IpDadStatePreferred;
  return row;
}

netio::control::Nic ethernet_nic(NET_IFINDEX index) {
  return ipv4_nic(if_row(IF_TYPE_ETHERNET_CSMACD, index, alias(u"Ethernet", index), NdisMedium802_3,
                         NdisPhysicalMedium802_3, NET_IF_ACCESS_BROADCAST, bytes_of(mac(index))),
                  index);
}

netio::control::Nic wan_nic(NET_IFINDEX index) {
  return ipv4_nic(if_row(IF_TYPE_PPP, index, alias(u"WAN", index), NdisMediumWan, NdisPhysicalMediumUnspecified,
                         NET_IF_ACCESS_POINT_TO_POINT, {}),
                  index);
}

netio::control::Nic wireless_wan_nic(NET_IFINDEX index) {
  return ipv4_nic(if_row(IF_TYPE_WWANPP, index, alias(u"Cellular", index), NdisMediumWirelessWan,
                         NdisPhysicalMediumWirelessWan, NET_IF_ACCESS_POINT_TO_POINT, bytes_of(mac(index))),
                  index);
}

netio::control::Nic dual_stack_nic(NET_IFINDEX index) {
  netio::control::Nic nic = ethernet_nic(index);
  nic.ipv6 = ip_interface_row(AF_INET6);
  const auto low = static_cast<UCHAR>(index);
  // For index 4 this adds fd00::4:2/64, with the index in byte 13, and then fe80::4/64 with scope
  // id 4.
  nic.addresses.push_back(address_row(ipv6({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, low, 0, 2}), 64));
  nic.addresses.push_back(address_row(ipv6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, low}, index), 64));
  return nic;
}

}  // namespace netio::control
