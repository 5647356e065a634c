// Addresses and endpoints of the lives: parsing and printing them.

#include "hostsim/life.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace hostsim {

Address Address::v4(UINT8 a, UINT8 b, UINT8 c, UINT8 d) {
  Address address;
  address.family = kFamilyV4;
  address.bytes[0] = a;
  address.bytes[1] = b;
  address.bytes[2] = c;
  address.bytes[3] = d;
  return address;
}

Address Address::v6(const std::array<UINT8, 16>& bytes) {
  Address address;
  address.family = kFamilyV6;
  address.bytes = bytes;
  return address;
}

// Tries IPv4 first, then IPv6, writing straight into `bytes`. inet_pton needs a zero-terminated
// string, hence the copy. Text that neither family accepts, such as a host name, gives nullopt.
std::optional<Address> Address::parse(std::string_view text) {
  std::string zero_terminated(text);
  Address address;
  if (inet_pton(AF_INET, zero_terminated.c_str(), address.bytes.data()) == 1) return address;
  if (inet_pton(AF_INET6, zero_terminated.c_str(), address.bytes.data()) == 1) {
    address.family = kFamilyV6;
    return address;
  }
  return std::nullopt;
}

UINT32 Address::v4_host_order() const {
  return (UINT32{bytes[0]} << 24) | (UINT32{bytes[1]} << 16) | (UINT32{bytes[2]} << 8) | bytes[3];
}

// Any IPv4 address whose first byte is 127 counts. For IPv6, all sixteen bytes must equal the
// fixed table.
bool Address::is_loopback() const {
  if (family == kFamilyV4) return bytes[0] == 127;
  static constexpr std::array<UINT8, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return bytes == kLoopback;
}

std::string Address::text() const {
  char buffer[INET6_ADDRSTRLEN];
  // INET6_ADDRSTRLEN is large enough for the text of either family.
  inet_ntop(family == kFamilyV4 ? AF_INET : AF_INET6, bytes.data(), buffer, sizeof buffer);
  return buffer;
}

std::optional<Endpoint> Endpoint::parse(std::string_view text) {
  std::string_view host;
  std::string_view port;
  // A bracketed host ends at the first "]:", so "[2001:db8::1]:443" gives host "2001:db8::1" and
  // port "443".
  if (text.starts_with("[")) {
    size_t close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // A bare host splits at the last colon, so "1::2:80" gives host "1::2" and port "80". The
    // family rule below then refuses it.
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  auto address = Address::parse(host);
  // A bracketed host must be IPv6 and a bare one IPv4, so "1::2:80" is refused rather than guessed.
  if (!address || (address->family == kFamilyV6) != text.starts_with("[")) return std::nullopt;
  unsigned value = 0;
  // from_chars takes no sign or blanks, and the port must use every character and fit in 16 bits,
  // so "65536" and "8x" fail. Port 0 passes here.
  auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || error != std::errc() || end != port.data() + port.size() || value > 0xFFFF) {
    return std::nullopt;
  }
  return Endpoint{*address, static_cast<USHORT>(value)};
}

std::string Endpoint::text() const {
  std::string host = address.text();
  if (address.family == kFamilyV6) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

const char* outcome_text(Outcome outcome) {
  switch (outcome) {
    case Outcome::kClosed:
      return "closed";
    case Outcome::kReset:
      return "reset";
    case Outcome::kBlocked:
      return "blocked";
    case Outcome::kRefused:
      return "refused";
    case Outcome::kTimedOut:
      return "timed out";
    case Outcome::kPended:
      return "pended";
  }
  // Reached only for a value that matches none of the cases.
  return "?";
}

}  // namespace hostsim
