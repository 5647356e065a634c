// What the Win32 resolver asks of the host's C library, in records of its own: those of the C
// library and of Windows disagree on their numbers (AF_INET6), so host_resolver.cpp, which
// includes the C library's socket headers, is compiled alone and nothing else includes them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace um::host {

enum class Family { kAny, kV4, kV6 };

// An IPv4 (4 bytes used) or IPv6 address with its port (host order) and IPv6 scope.
struct Address {
  Family family = Family::kV4;
  std::array<uint8_t, 16> bytes{};
  uint16_t port = 0;
  uint32_t scope = 0;
};

// The address a literal spells (inet_pton), or none.
std::optional<Address> parse_literal(const std::string& text);
// The numeric form of an address (inet_ntop).
std::string address_text(const Address& address);

struct Resolved {
  std::vector<Address> addresses;
  std::string canonical_name;
};

// Why the host's resolver gave no answer.
enum class Failure { kNotFound, kNoService, kAgain, kMemory, kOther };

// getaddrinfo over the node (null: none) and service with the family, socket type, protocol and
// the passive, canonical-name and numeric-host flags; each address once, in the resolver's order.
struct Answer {
  std::optional<Resolved> resolved;
  Failure failure = Failure::kOther;
};
Answer resolve(const char* node, const char* service, Family family, int socket_type, int protocol, bool passive,
               bool canonical_name, bool numeric_host);

// getnameinfo of the address: the node's name (none when the resolver has none; numeric when
// asked) and the service.
struct NameAnswer {
  bool found = false;
  std::string node;
  std::string service;
};
NameAnswer name_of(const Address& address, bool numeric_host, bool name_required, bool numeric_service, bool datagram);

}  // namespace um::host
