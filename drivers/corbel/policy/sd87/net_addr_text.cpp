// Address and condition texts. See sd87/net_addr_text.h.

#include "sd87/net_addr_text.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

namespace sd87::writer {

namespace {

using Field = UCHAR[kNetAddrBytes];

// Splits on runs of spaces and tabs only, so "  any   tcp " gives two words and blank text gives
// none; the views point into text, which must outlive the result.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> result;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ' || text[i] == '\t') {
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    result.push_back(text.substr(start, i - start));
  }
  return result;
}

// Takes the whole word as an unsigned decimal no greater than highest: from_chars refuses a sign,
// so "-5" fails, and the end check refuses trailing characters such as "80x". The message names
// the bound, e.g. "bad port '65536' (0 to 65535)".
unsigned number(std::string_view word, unsigned highest, std::string_view what) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (word.empty() || error != std::errc{} || end != word.data() + word.size() || value > highest) {
    throw MalformedAddress("bad " + std::string(what) + " '" + std::string(word) + "' (0 to " +
                           std::to_string(highest) + ")");
  }
  return value;
}

// True when every byte from index from to the end is zero; callers pass 4 to require that an IPv4
// field leaves its tail unused.
bool all_zero(const Field& field, size_t from = 0) {
  return std::all_of(field + from, field + kNetAddrBytes, [](UCHAR b) { return b == 0; });
}

// Reads the first four bytes as a native uint32_t, the layout parse_net_addr writes for IPv4: a
// host-order number, not network-order bytes.
uint32_t ipv4_number(const Field& field) {
  uint32_t number;
  std::memcpy(&number, field, sizeof number);
  return number;
}

// IPv4 goes back to network order through htonl before inet_ntop, while IPv6 bytes are already in
// network order; the buffer fits the longest IPv6 text and so any IPv4 one.
std::string address_text(const Field& field, USHORT family) {
  char text[INET6_ADDRSTRLEN];
  if (family == kNetAddrFamilyIPv4) {
    const in_addr v4{htonl(ipv4_number(field))};
    inet_ntop(AF_INET, &v4, text, sizeof text);
  } else {
    in6_addr v6{};
    std::memcpy(v6.s6_addr, field, kNetAddrBytes);
    inet_ntop(AF_INET6, &v6, text, sizeof text);
  }
  return text;
}

// The number of leading one bits when the mask is made of them alone.
std::optional<unsigned> prefix_length(const Field& mask, USHORT family) {
  // For IPv4 the host-order number is laid out most significant byte first, so the scan below
  // starts at the top bit of the first octet, as it does for IPv6.
  Field bytes{};
  size_t size = kNetAddrBytes;
  if (family == kNetAddrFamilyIPv4) {
    const uint32_t number = ipv4_number(mask);
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<UCHAR>(number >> (24 - 8 * i));
    size = 4;
  } else {
    std::memcpy(bytes, mask, kNetAddrBytes);
  }
  unsigned length = 0;
  while (length < size * 8 && (bytes[length / 8] >> (7 - length % 8) & 1) != 0) ++length;
  for (unsigned bit = length; bit < size * 8; ++bit) {
    if ((bytes[bit / 8] >> (7 - bit % 8) & 1) != 0) return std::nullopt;
  }
  return length;
}

// Builds a mask of length leading ones in parse_net_addr's layout; length must be at most 32 for
// IPv4 and 128 otherwise, which the caller's number() bound ensures.
void set_prefix_mask(Field& mask, USHORT family, unsigned length) {
  std::memset(mask, 0, kNetAddrBytes);
  if (family == kNetAddrFamilyIPv4) {
    // Zero is taken apart because shifting a 32-bit value by 32 is undefined; for 8, ~0 << 24 is
    // 0xFF000000, the host-order number of 255.0.0.0.
    const uint32_t number = length == 0 ? 0 : ~uint32_t{0} << (32 - length);
    std::memcpy(mask, &number, sizeof number);
    return;
  }
  // Bits fill from the top of byte 0: length 10 sets byte 0 to 0xFF and byte 1 to 0xC0.
  for (unsigned bit = 0; bit < length; ++bit) mask[bit / 8] |= static_cast<UCHAR>(0x80 >> (bit % 8));
}

// One address of a condition; the condition takes the family of the first.
void set_address(NetAddrCondition& condition, Field& field, std::string_view text, bool first) {
  const NetAddr address = parse_net_addr(text);
  if (address.family == kNetAddrFamilyUnset) throw MalformedAddress("an address is missing");
  if (!first && address.family != condition.family) {
    throw MalformedAddress(std::string("'").append(text).append("' is not of the first address's family"));
  }
  std::memcpy(field, address.address, kNetAddrBytes);
  condition.family = address.family;
}

// Consumes the address words at parts[next] and leaves next past them: one word, or three for "A
// mask M". Keywords are tried first, then '-' before '/', then a bare address; a range keeps its
// upper address in the mask field.
void parse_address_part(NetAddrCondition& condition, const std::vector<std::string_view>& parts, size_t& next) {
  const std::string_view first = parts[next++];
  if (first == "any" || first == "any4" || first == "any6") {
    condition.kind = NET_ADDR_ANY;
    condition.family = first == "any4"   ? kNetAddrFamilyIPv4
                       : first == "any6" ? kNetAddrFamilyIPv6
                                         : kNetAddrFamilyUnset;
    return;
  }
  // Leaves family unset and address zero, which the formatter prints back as "unspec".
  if (first == "unspec") {
    condition.kind = NET_ADDR_EXACT;
    return;
  }
  if (const size_t dash = first.find('-'); dash != std::string_view::npos) {
    condition.kind = NET_ADDR_RANGE;
    set_address(condition, condition.address, first.substr(0, dash), true);
    set_address(condition, condition.mask, first.substr(dash + 1), false);
    return;
  }
  if (const size_t slash = first.find('/'); slash != std::string_view::npos) {
    condition.kind = NET_ADDR_MASKED;
    set_address(condition, condition.address, first.substr(0, slash), true);
    const unsigned highest = condition.family == kNetAddrFamilyIPv4 ? 32 : 128;
    set_prefix_mask(condition.mask, condition.family, number(first.substr(slash + 1), highest, "prefix length"));
    return;
  }
  set_address(condition, condition.address, first, true);
  // "mask" is looked for only after a bare address, and a missing word after it throws before
  // parts is read past its end.
  if (next < parts.size() && parts[next] == "mask") {
    if (++next == parts.size()) throw MalformedAddress("'mask' needs an address after it");
    condition.kind = NET_ADDR_MASKED;
    set_address(condition, condition.mask, parts[next++], false);
    return;
  }
  condition.kind = NET_ADDR_EXACT;
}

}  // namespace

// inet_pton needs a NUL-terminated copy of the view; IPv4 is tried first and stored as the native
// bytes of its host-order number, IPv6 as its sixteen network-order bytes, and unused bytes stay
// zero.
NetAddr parse_net_addr(std::string_view text) {
  NetAddr address{};
  if (text.empty()) return address;
  const std::string terminated(text);
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, terminated.c_str(), &v4) == 1) {
    // Host order: byte 3 holds the first octet.
    const uint32_t number = ntohl(v4.s_addr);
    std::memcpy(address.address, &number, sizeof number);
    address.family = kNetAddrFamilyIPv4;
  } else if (inet_pton(AF_INET6, terminated.c_str(), &v6) == 1) {
    std::memcpy(address.address, v6.s6_addr, kNetAddrBytes);
    address.family = kNetAddrFamilyIPv6;
  } else {
    throw MalformedAddress("not an address: '" + terminated + "'");
  }
  return address;
}

namespace {

// "tcp", "udp" or "proto N" at parts[next], when there; 0 when not.
UCHAR parse_protocol(const std::vector<std::string_view>& parts, size_t& next) {
  // Leaves next unchanged when no protocol word is there, so the caller can go on to "port".
  if (next < parts.size() && (parts[next] == "tcp" || parts[next] == "udp")) return parts[next++] == "tcp" ? 6 : 17;
  if (next == parts.size() || parts[next] != "proto") return 0;
  if (++next == parts.size()) throw MalformedAddress("'proto' needs a number after it");
  const auto protocol = static_cast<UCHAR>(number(parts[next++], 255, "protocol"));
  // A zero protocol prints as nothing, so "proto 0" could never be printed back.
  if (protocol == 0) throw MalformedAddress("protocol 0 means any protocol: leave it out");
  return protocol;
}

// Each piece begins with a space so it can follow the address directly; 6 and 17 print as names,
// which is why "proto 6" prints as "tcp".
std::string protocol_text(UCHAR protocol) {
  if (protocol == 6) return " tcp";
  if (protocol == 17) return " udp";
  return protocol != 0 ? " proto " + std::to_string(protocol) : "";
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Upper-case hex pairs joined by colons, e.g. 02:00:5E:10:00:FF.
std::string mac_text(const UCHAR* bytes) {
  std::string text;
  for (ULONG n = 0; n < kHardwareAddressBytes; ++n) {
    if (n != 0) text += ':';
    text += kHexDigits[bytes[n] >> 4];
    text += kHexDigits[bytes[n] & 0xF];
  }
  return text;
}

// Each pair is read in base 16 over exactly two characters, so either case is accepted and "0g"
// fails; with six bytes the text must be 17 characters long.
void parse_mac(std::string_view text, UCHAR* bytes) {
  const auto malformed = [&] { return MalformedAddress("bad hardware address '" + std::string(text) + "' (XX:XX:XX:XX:XX:XX)"); };
  if (text.size() != kHardwareAddressBytes * 3 - 1) throw malformed();
  for (ULONG n = 0; n < kHardwareAddressBytes; ++n) {
    // Index n*3-1 is the separator before pair n; a dash or any other character there is refused.
    if (n != 0 && text[n * 3 - 1] != ':') throw malformed();
    unsigned value = 0;
    const char* first = text.data() + n * 3;
    const auto [end, error] = std::from_chars(first, first + 2, value, 16);
    if (error != std::errc{} || end != first + 2) throw malformed();
    bytes[n] = static_cast<UCHAR>(value);
  }
}

}  // namespace

// Words must come as an address part, an optional protocol, then an optional "port"; anything left
// over is unexpected, so "any port 80 tcp" fails on "tcp".
NetAddrCondition parse_net_addr_condition(std::string_view text) {
  const std::vector<std::string_view> parts = words(text);
  if (parts.empty()) throw MalformedAddress("an empty condition (write 'any' for any address)");
  NetAddrCondition condition{};
  size_t next = 0;
  parse_address_part(condition, parts, next);
  condition.protocol = parse_protocol(parts, next);
  if (next < parts.size() && parts[next] == "port") {
    if (++next == parts.size()) throw MalformedAddress("'port' needs a port or a range after it");
    // One port sets both ends; with a dash both halves are kept in the order written, so "80-0" is
    // accepted.
    const std::string_view ports = parts[next++];
    const size_t dash = ports.find('-');
    condition.lowest_port = static_cast<USHORT>(number(ports.substr(0, dash), 65535, "port"));
    condition.highest_port = dash == std::string_view::npos
                                 ? condition.lowest_port
                                 : static_cast<USHORT>(number(ports.substr(dash + 1), 65535, "port"));
    // Zero to zero is how the formatter writes no port, so it cannot be given explicitly, while
    // 0-80 is allowed.
    if (condition.lowest_port == 0 && condition.highest_port == 0) {
      throw MalformedAddress("port 0 to 0 means any port: leave it out");
    }
  }
  if (next < parts.size()) throw MalformedAddress("unexpected '" + std::string(parts[next]) + "'");
  return condition;
}

// Returns text that parse_net_addr_condition turns back into the same bytes, or nullopt when the
// fields hold what no text expresses: an unknown kind, a family that fits no branch, or non-zero
// bytes parsing never sets. used is the count of meaningful address bytes, the whole field for
// IPv6.
std::optional<std::string> format_net_addr_condition(const NetAddrCondition& condition) {
  const bool ip = condition.family == kNetAddrFamilyIPv4 || condition.family == kNetAddrFamilyIPv6;
  const size_t used = condition.family == kNetAddrFamilyIPv4 ? 4 : kNetAddrBytes;
  std::string text;
  switch (condition.kind) {
    case NET_ADDR_ANY:
      if (!all_zero(condition.address) || !all_zero(condition.mask)) return std::nullopt;
      if (condition.family == kNetAddrFamilyUnset)
        text = "any";
      else if (ip)
        text = condition.family == kNetAddrFamilyIPv4 ? "any4" : "any6";
      else
        return std::nullopt;
      break;
    case NET_ADDR_EXACT:
      if (!all_zero(condition.mask)) return std::nullopt;
      if (condition.family == kNetAddrFamilyUnset) {
        if (!all_zero(condition.address)) return std::nullopt;
        text = "unspec";
        break;
      }
      if (!ip || !all_zero(condition.address, used)) return std::nullopt;
      text = address_text(condition.address, condition.family);
      break;
    case NET_ADDR_MASKED:
    case NET_ADDR_RANGE:
      if (!ip || !all_zero(condition.address, used) || !all_zero(condition.mask, used)) return std::nullopt;
      text = address_text(condition.address, condition.family);
      // A range prints its mask field as the upper address; a mask prints as a prefix length when
      // contiguous and with "mask" otherwise, the two forms the parser reads.
      if (condition.kind == NET_ADDR_RANGE) {
        text.append("-").append(address_text(condition.mask, condition.family));
      } else if (const auto length = prefix_length(condition.mask, condition.family)) {
        text.append("/").append(std::to_string(*length));
      } else {
        text += " mask " + address_text(condition.mask, condition.family);
      }
      break;
    default:
      return std::nullopt;
  }
  text += protocol_text(condition.protocol);
  // Ports print when either end is non-zero, equal ends as a single number.
  if (condition.lowest_port != 0 || condition.highest_port != 0) {
    text += " port " + std::to_string(condition.lowest_port);
    if (condition.highest_port != condition.lowest_port)
      text.append("-").append(std::to_string(condition.highest_port));
  }
  return text;
}

// Word order follows conditions, but the first word is one address or "unspec", so next starts at
// 1; "any", prefixes and ranges fail in parse_net_addr, and "port 1-2" fails because number sees
// the whole word.
TranslationEndpoint parse_translation_endpoint(std::string_view text) {
  const std::vector<std::string_view> parts = words(text);
  if (parts.empty()) throw MalformedAddress("an empty endpoint (write 'unspec' for an address without a family)");
  TranslationEndpoint endpoint{};
  size_t next = 1;
  if (parts[0] != "unspec") endpoint.address = parse_net_addr(parts[0]);
  endpoint.address.protocol = parse_protocol(parts, next);
  if (next < parts.size() && parts[next] == "port") {
    if (++next == parts.size()) throw MalformedAddress("'port' needs a port after it");
    endpoint.address.port = static_cast<USHORT>(number(parts[next++], 65535, "port"));
    // Zero is the value for no port and prints as nothing, so it cannot be written.
    if (endpoint.address.port == 0) throw MalformedAddress("port 0 means every port: leave it out");
  }
  if (next < parts.size() && parts[next] == "mac") {
    if (++next == parts.size()) throw MalformedAddress("'mac' needs a hardware address after it");
    parse_mac(parts[next++], endpoint.hardware_address);
  }
  if (next < parts.size()) throw MalformedAddress("unexpected '" + std::string(parts[next]) + "'");
  return endpoint;
}

// The mac is always written, even all zeros, so "unspec" prints as "unspec mac 00:00:00:00:00:00",
// which parses to the same bytes; IPv6 needs no tail check since all its bytes are used.
std::optional<std::string> format_translation_endpoint(const TranslationEndpoint& endpoint) {
  const NetAddr& address = endpoint.address;
  std::string text;
  if (address.family == kNetAddrFamilyUnset) {
    if (!all_zero(address.address)) return std::nullopt;
    text = "unspec";
  } else if (address.family == kNetAddrFamilyIPv4 || address.family == kNetAddrFamilyIPv6) {
    if (address.family == kNetAddrFamilyIPv4 && !all_zero(address.address, 4)) return std::nullopt;
    text = address_text(address.address, address.family);
  } else {
    return std::nullopt;
  }
  text += protocol_text(address.protocol);
  if (address.port != 0) text += " port " + std::to_string(address.port);
  return text + " mac " + mac_text(endpoint.hardware_address);
}

}  // namespace sd87::writer
