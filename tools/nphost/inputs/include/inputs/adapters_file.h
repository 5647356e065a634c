// The adapters file nphost reads (--adapters): the host's Ethernet NICs and their changes, which
// adapters.h gives the network stack for Gatrel's adapter monitor, and the WAN links and RAS lists
// it registers and pushes through Corbel.
//
// The file (see examples/adapters/base.txt) holds one entry a line, fields separated by "|":
//
//   lan | <interface GUID> | <hardware address> | <media status> | <IPv4 address/prefix> [| <IPv6 address/prefix>]
//   lan-address | <interface GUID of a lan line> | <IPv4 or IPv6 address/prefix>
//   lan-added | <interface GUID> | <hardware address> | <media status> | <IPv4 address/prefix> [| <IPv6 ...>]
//   lan-removed | <interface GUID of a lan or lan-added line>
//   wan | <remote hardware address> | <local hardware address> | <registration name>
//   ras | <push: 1 or 2> | <RAS connection GUID> | <name> | <string>
//
// "lan" NICs are there before Gatrel loads; then each "lan-address" address is added to its NIC,
// the "lan-added" NICs are added and the "lan-removed" ones removed, in that order. A media status
// of 1 is connected, 0 disconnected. GUIDs are braced as the registry writes them, one NIC each;
// hardware addresses are 1 to 32 bytes of two hex digits each, separated by "-" or ":"; a WAN
// link's two addresses have one length. An IPv6 address of a "lan-address" line needs the NIC's
// IPv6 address.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "corbel/net_addr.h"
#include "km/types.h"

namespace nphost {

// An address of a NIC and its on-link prefix length.
struct NicAddress {
  NetAddr address = {};
  UCHAR prefix_length = 0;
};

struct LanAdapter {
  GUID guid = {};
  std::vector<UCHAR> address;
  UCHAR status = 0;
  NicAddress ipv4;
  std::optional<NicAddress> ipv6;  // the NIC has an IPv6 interface only with it
};

struct LanAddress {
  GUID guid = {};
  NicAddress address;
};

struct WanLink {
  std::vector<UCHAR> remote;
  std::vector<UCHAR> local;
  std::u16string name;
};

struct RasEntry {
  GUID guid = {};
  std::u16string name;
  std::u16string string;
};

struct AdaptersFile {
  std::vector<LanAdapter> lans;
  std::vector<LanAddress> added_addresses;
  std::vector<LanAdapter> added_lans;
  std::vector<GUID> removed_lans;
  std::vector<WanLink> wans;
  std::vector<RasEntry> first_ras_list;
  std::vector<RasEntry> second_ras_list;
};

// A braced GUID; std::runtime_error "not a braced GUID: <text>" otherwise.
GUID guid_of(const std::string& text);
// Two hex digits a byte, separated by "-" or ":", 1 to 32 bytes; std::runtime_error otherwise.
std::vector<UCHAR> hardware_address_of(const std::string& text);
bool same_guid(const GUID& a, const GUID& b);

// The file's entries; std::runtime_error naming the file, the line and the fault.
AdaptersFile read_adapters(const std::filesystem::path& file);

}  // namespace nphost
