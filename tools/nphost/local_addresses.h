// nphost's local addresses (--local-addresses): the host's own addresses, pushed through the
// host-authentication double as the outside driver pushes them, and the addresses nphost then asks
// Corbel about with AddrInfo_IsLocalAddress_NA, each answer printed without and with the loopback
// flag.
//
// The file (see examples/addresses/base.txt) holds one entry a line, fields separated by "|":
//
//   local | <IPv4 or IPv6 address> [| <IPv4 broadcast address>]
//   ask | <IPv4 or IPv6 address>
//
// A broadcast address goes with an IPv4 address only.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "corbel/net_addr.h"
#include "driver_image.h"

namespace nphost {

struct LocalAddressEntry {
  NetAddr address = {};
  bool has_broadcast = false;
  ULONG broadcast = 0;  // host order
};

struct AskedAddress {
  std::string text;
  NetAddr address = {};
};

struct LocalAddressesFile {
  std::vector<LocalAddressEntry> local;
  std::vector<AskedAddress> asked;
};

// The file's entries; std::runtime_error naming the file, the line and the fault.
LocalAddressesFile read_local_addresses(const std::filesystem::path& file);

// With Corbel running: pushes the local addresses and prints the answers. False when the push or a
// step Corbel answers failed.
bool run_local_addresses(const DriverImage& corbel, const LocalAddressesFile& file);

}  // namespace nphost
