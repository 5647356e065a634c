// Interfaces for the tests of what builds on Gatrel's adapter list: the rows NETIO.SYS would deliver
// for a network interface, built from a few facts, handed to the list as its monitor would, and the
// adapters a test holds.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "adapters/adapter_info.h"
#include "netio/netioapi.h"

namespace adapters_testing {

// The facts an interface's rows are built from.
struct Nic {
  ULONG64 luid;
  ULONG index;
  GUID guid;
  std::u16string alias;
  NDIS_MEDIUM media = NdisMedium802_3;
  std::vector<UCHAR> mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  ULONG mtu = 1500;
  bool media_connected = true;
  bool paused = false;
};

inline MIB_IF_ROW2 if_row_of(const Nic& nic) {
  MIB_IF_ROW2 row = {};
  row.InterfaceLuid.Value = nic.luid;
  row.InterfaceIndex = nic.index;
  row.InterfaceGuid = nic.guid;
  std::memcpy(row.Alias, nic.alias.data(), nic.alias.size() * sizeof(char16_t));
  row.PhysicalAddressLength = static_cast<ULONG>(nic.mac.size());
  std::memcpy(row.PhysicalAddress, nic.mac.data(), nic.mac.size());
  std::memcpy(row.PermanentPhysicalAddress, nic.mac.data(), nic.mac.size());
  row.Mtu = nic.mtu;
  row.Type = IF_TYPE_ETHERNET_CSMACD;
  row.MediaType = nic.media;
  row.InterfaceAndOperStatusFlags.NotMediaConnected = nic.media_connected ? 0 : 1;
  row.InterfaceAndOperStatusFlags.Paused = nic.paused ? 1 : 0;
  return row;
}

inline MIB_IPINTERFACE_ROW ip_row_of(const Nic& nic, ADDRESS_FAMILY family) {
  MIB_IPINTERFACE_ROW row = {};
  row.Family = family;
  row.InterfaceLuid.Value = nic.luid;
  row.InterfaceIndex = nic.index;
  row.InterfaceIdentifier = nic.luid ^ 0x5555;
  row.NlMtu = nic.mtu - 20;
  return row;
}

inline NTSTATUS add(const Nic& nic, ADDRESS_FAMILY family) {
  const MIB_IPINTERFACE_ROW ip_row = ip_row_of(nic, family);
  const MIB_IF_ROW2 if_row = if_row_of(nic);
  return WFPAdapt_CreateOrUpdate(&ip_row, &if_row);
}

inline NTSTATUS remove(const Nic& nic, ADDRESS_FAMILY family) {
  const MIB_IPINTERFACE_ROW ip_row = ip_row_of(nic, family);
  return WFPAdapt_Delete(&ip_row);
}

// An adapter the test holds; its reference goes back when the holder goes.
struct AdapterRelease {
  void operator()(WFPAdapt* adapter) const { obj_release(adapter); }
};
using Held = std::unique_ptr<WFPAdapt, AdapterRelease>;

inline Held get(ULONG64 luid) {
  WFPAdapt* adapter = nullptr;
  WFPAdapt_GetByLUID(&adapter, luid);
  return Held(adapter);
}

}  // namespace adapters_testing
