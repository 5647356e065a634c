/*
 * Parses an access check list, one line at a time through read_list_file, into users, associations
 * and checks. Each line's first field picks its kind. Users must come before the associations and
 * checks that name them, because known_user looks only at users already read. Endpoint fields hold
 * an address with an optional protocol and port. SIDs are parsed from their "S-1-" text into an
 * authority and sub-authorities.
 */
#include "inputs/access_check_list.h"

#include <stdexcept>

#include "inputs/list_lines.h"
#include "sd87/net_addr_text.h"

namespace nphost {

namespace {

std::vector<std::string> field_words(const std::string& text) {
  std::vector<std::string> words;
  size_t start = 0;
  // Runs of spaces count as one separator, and leading or trailing spaces give no empty word: "  a
  // b " gives "a" and "b".
  while ((start = text.find_first_not_of(' ', start)) != std::string::npos) {
    const size_t end = text.find(' ', start);
    words.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    start = end;
  }
  return words;
}

// "<address> [tcp | udp] [<port>]".
NetAddr endpoint_of(const std::string& text) {
  const std::vector<std::string> words = field_words(text);
  // One to three words: the address, then tcp or udp and a port in either order; a later word of
  // the same kind overwrites the earlier one.
  if (words.empty() || words.size() > 3) throw std::runtime_error("not an address: " + text);
  NetAddr address = sd87::writer::parse_net_addr(words[0]);
  for (size_t n = 1; n < words.size(); ++n) {
    if (words[n] == "tcp" || words[n] == "udp") {
      address.protocol = words[n] == "tcp" ? kIpProtocolTcp : kIpProtocolUdp;
    } else {
      // Any word other than tcp or udp is taken as the port, read with a limit of 0xFFFF.
      address.port = static_cast<USHORT>(number_of(words[n], 0xFFFF));
    }
  }
  return address;
}

// A user named by an earlier line.
std::string known_user(const AccessCheckList& list, const std::string& name) {
  for (const CheckUser& user : list.users) {
    // The name itself is returned only once it is found, so an entry can name only a user read on
    // an earlier line.
    if (user.name == name) return name;
  }
  throw std::runtime_error("no user " + name + " above");
}

}  // namespace

CheckSid sid_of(const std::string& text) {
  if (!text.starts_with("S-1-")) throw std::runtime_error("not a SID: " + text);
  std::vector<std::string> parts;
  // Parsing starts after "S-1-"; each dash-separated part is kept, empty ones included.
  size_t start = 4;
  for (;;) {
    const size_t dash = text.find('-', start);
    parts.push_back(text.substr(start, dash == std::string::npos ? std::string::npos : dash - start));
    if (dash == std::string::npos) break;
    start = dash + 1;
  }
  // Two to sixteen parts: the authority and one to fifteen sub-authorities. Example:
  // "S-1-5-32-544" gives parts 5, 32 and 544, so authority 5 and sub-authorities 32 and 544;
  // "S-1-5" is refused.
  if (parts.size() < 2 || parts.size() > 16) throw std::runtime_error("not a SID: " + text);
  std::vector<uint32_t> sub_authorities;
  for (size_t n = 1; n < parts.size(); ++n) {
    sub_authorities.push_back(static_cast<uint32_t>(number_of(parts[n], 0xFFFFFFFF)));
  }
  return {number_of(parts[0], 0xFFFFFFFF), sub_authorities};
}

AccessCheckList read_access_check_list(const std::filesystem::path& file) {
  AccessCheckList list;
  read_list_file(file, [&list](const std::vector<std::string>& fields) {
    if (fields[0] == "user") {
      if (fields.size() < 4) throw std::runtime_error("a user needs a name, a user name and a level");
      // "association" is refused as a user's name because a check's user field uses that word for
      // the association's user.
      if (fields[1] == "association") throw std::runtime_error("\"association\" names no user");
      // Fields: kind, name, user name, level, then any number of SIDs.
      CheckUser user{fields[1], wide(fields[2]), static_cast<uint32_t>(number_of(fields[3], 0xFFFFFFFF)), {}};
      for (size_t n = 4; n < fields.size(); ++n) user.sids.push_back(sid_of(fields[n]));
      list.users.push_back(std::move(user));
    } else if (fields[0] == "association") {
      // Fields: kind, direction, flags, SPI, cookie, local endpoint, remote endpoint, and a user
      // name or "-" for none.
      if (fields.size() != 8) throw std::runtime_error("8 fields expected");
      AssociationEntry association;
      association.direction = static_cast<uint8_t>(number_of(fields[1], 0xFF));
      association.flags = static_cast<uint32_t>(number_of(fields[2], 0xFFFFFFFF));
      association.spi = static_cast<uint32_t>(number_of(fields[3], 0xFFFFFFFF));
      association.cookie = number_of(fields[4], UINT64_MAX);
      association.local = endpoint_of(fields[5]);
      association.remote = endpoint_of(fields[6]);
      if (fields[7] != "-") association.user = known_user(list, fields[7]);
      list.associations.push_back(std::move(association));
    } else if (fields[0] == "check") {
      if (fields.size() != 7) throw std::runtime_error("7 fields expected");
      AccessCheckEntry check;
      check.service = wide(fields[1]);
      // The direction is read with a limit of 7.
      check.direction = static_cast<uint32_t>(number_of(fields[2], 7));
      check.local = endpoint_of(fields[3]);
      check.remote = endpoint_of(fields[4]);
      // An object of "-" leaves has_object false and object untouched.
      check.has_object = fields[5] != "-";
      if (check.has_object) check.object = wide(fields[5]);
      // The last field is "association", "-" for no user, or a user named above.
      if (fields[6] == "association") {
        check.user_of_association = true;
      } else if (fields[6] != "-") {
        check.user = known_user(list, fields[6]);
      }
      list.checks.push_back(std::move(check));
    } else {
      throw std::runtime_error("unknown entry " + fields[0]);
    }
  });
  return list;
}

}  // namespace nphost
