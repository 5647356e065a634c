// The access checks list nphost reads (--checks): the users whose access tokens an outside driver
// would push, the security associations that carry them as peer users, and the access checks to
// run for them (access_checks.h).
//
// The file (see examples/checks/base.txt) holds one entry a line, fields separated by "|":
//
//   user | <name> | <user name> | <level> | <SID>...
//   association | <direction byte> | <flags> | <SPI> | <cookie> | <local address> | <remote address> | <user or ->
//   check | <service> | <direction code> | <local address> | <remote address> | <object or -> | <user or ->
//
// An address is "<IPv4 or IPv6 address> [tcp | udp] [<port>]"; "-" as the user checks anonymously,
// "association" with the peer user of the association of the check's address pair (anonymously
// when there is none). Numbers are decimal or 0x and hex digits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "corbel/net_addr.h"
#include "inputs/association_entry.h"

namespace nphost {

// "S-1-<authority>-<sub-authority>...", read.
struct CheckSid {
  uint64_t authority = 0;
  std::vector<uint32_t> sub_authorities;
};

struct CheckUser {
  std::string name;
  std::u16string user_name;
  uint32_t level = 0;
  std::vector<CheckSid> sids;
};

struct AccessCheckEntry {
  std::u16string service;
  uint32_t direction = 0;
  NetAddr local = {};
  NetAddr remote = {};
  bool has_object = false;
  std::u16string object;
  std::string user;  // empty: anonymous
  bool user_of_association = false;
};

struct AccessCheckList {
  std::vector<CheckUser> users;
  std::vector<AssociationEntry> associations;
  std::vector<AccessCheckEntry> checks;
};

// "S-1-<authority>-<sub-authority>..."; std::runtime_error for what is not one.
CheckSid sid_of(const std::string& text);

// The entries of a list file; std::runtime_error naming the line that is not one.
AccessCheckList read_access_check_list(const std::filesystem::path& file);

}  // namespace nphost
