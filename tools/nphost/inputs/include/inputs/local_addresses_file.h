// The local-addresses file nphost reads (--local-addresses): the host's own addresses and the
// addresses local_addresses.h asks Corbel about.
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

// An IPv4 or IPv6 address; anything else (the empty text too) std::runtime_error "not an IPv4 or
// IPv6 address: <text>".
NetAddr address_of(const std::string& text);

// An IPv4 address's four bytes as one value, in the order they lie in memory.
ULONG ipv4_value(const NetAddr& address);

// The file's entries; std::runtime_error naming the file, the line and the fault.
LocalAddressesFile read_local_addresses(const std::filesystem::path& file);

}  // namespace nphost
