// nphost's example access checks: the users whose access tokens an outside driver would push, the
// security associations that carry them as peer users (associations.h), and checks of the active
// configuration's access rules for them, through Config_AccessRule_Check (by
// token) and Config_AccessRule_CheckEx (with the token's record), each printed with its verdict,
// its report flag and the identifier of the rule that decided. A decision whose rule asks for a
// report goes to Report_Access as the filter driver would hand it; after the audit writer's period
// the lines of the audit file ("AuditFile", in the sandbox) are printed (component 1, when
// installed, prints the messages as they come).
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

#include "associations.h"
#include "corbel/net_addr.h"
#include "driver_image.h"

namespace nphost {

// 16 identifier bytes in GUID notation, as Corbel's log lines print them.
std::string guid_text(const UCHAR* bytes);

struct CheckUser {
  std::string name;
  std::u16string user_name;
  uint32_t level = 0;
  std::vector<std::vector<uint8_t>> sids;  // binary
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

// The entries of a list file; std::runtime_error naming the line that is not one.
AccessCheckList read_access_check_list(const std::filesystem::path& file);

// Pushes the users' tokens and the associations, runs every check both ways and prints the
// answers, reports the decisions whose rules ask for it, then clears the associations, deletes the
// tokens and prints the audit file's lines.
// False when a step failed.
bool run_access_checks(const DriverImage& corbel, const AccessCheckList& list);

}  // namespace nphost
