// The host's resolver, through the C library (host_resolver.h). Compiled alone: its socket headers
// define AF_INET6 as Linux's 10.

#include "host_resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace um::host {
namespace {

// kAny, and any value outside the switch, ends as AF_UNSPEC, which lets getaddrinfo answer with
// both families.
int linux_family(Family family) {
  switch (family) {
    case Family::kV4:
      return AF_INET;
    case Family::kV6:
      return AF_INET6;
    case Family::kAny:
      break;
  }
  return AF_UNSPEC;
}

// The socket address is copied out with memcpy instead of read through a cast pointer. The IPv4
// branch sets neither family nor scope, so those keep Address's defaults; any family besides the
// two gives nullopt.
std::optional<Address> from_sockaddr(const sockaddr* address) {
  Address converted;
  if (address->sa_family == AF_INET) {
    sockaddr_in v4;
    std::memcpy(&v4, address, sizeof v4);
    std::memcpy(converted.bytes.data(), &v4.sin_addr, 4);
    converted.port = ntohs(v4.sin_port);
    return converted;
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 v6;
    std::memcpy(&v6, address, sizeof v6);
    converted.family = Family::kV6;
    std::memcpy(converted.bytes.data(), &v6.sin6_addr, 16);
    converted.port = ntohs(v6.sin6_port);
    converted.scope = v6.sin6_scope_id;
    return converted;
  }
  return std::nullopt;
}

// All four fields must match, so one IP with another port or scope counts as a different address.
bool same_address(const Address& a, const Address& b) {
  return a.family == b.family && a.bytes == b.bytes && a.port == b.port && a.scope == b.scope;
}

// Deleter that hands the whole list back to freeaddrinfo.
struct FreeAddrinfo {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

}  // namespace

// IPv4 is tried first; family is switched before the IPv6 attempt writes into the same byte array,
// so "::1" fails the first parse and returns as kV6, and text that neither accepts gives nullopt.
std::optional<Address> parse_literal(const std::string& text) {
  Address address;
  if (inet_pton(AF_INET, text.c_str(), address.bytes.data()) == 1) return address;
  address.family = Family::kV6;
  if (inet_pton(AF_INET6, text.c_str(), address.bytes.data()) == 1) return address;
  return std::nullopt;
}

// When inet_ntop fails the zeroed buffer is returned, giving "".
std::string address_text(const Address& address) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(address.family == Family::kV6 ? AF_INET6 : AF_INET, address.bytes.data(), text, sizeof text);
  return text;
}

Answer resolve(const char* node, const char* service, Family family, int socket_type, int protocol, bool passive,
               bool canonical_name, bool numeric_host) {
  addrinfo hints{};
  hints.ai_family = linux_family(family);
  hints.ai_socktype = socket_type;
  hints.ai_protocol = protocol;
  hints.ai_flags =
      (passive ? AI_PASSIVE : 0) | (canonical_name ? AI_CANONNAME : 0) | (numeric_host ? AI_NUMERICHOST : 0);
  addrinfo* found = nullptr;
  const int error = getaddrinfo(node, service, &hints, &found);
  // The list is owned at once, so each return below frees it; a null list is never handed to the
  // deleter.
  const std::unique_ptr<addrinfo, FreeAddrinfo> list(found);
  Answer answer;
  switch (error) {
    case 0:
      break;
    case EAI_NONAME:
    case EAI_NODATA:
    case EAI_ADDRFAMILY:
      answer.failure = Failure::kNotFound;
      return answer;
    case EAI_SERVICE:
      answer.failure = Failure::kNoService;
      return answer;
    case EAI_AGAIN:
      answer.failure = Failure::kAgain;
      return answer;
    case EAI_MEMORY:
      answer.failure = Failure::kMemory;
      return answer;
    // Any other error returns the Answer as default-constructed, with no failure chosen and
    // nothing resolved.
    default:
      return answer;
  }
  Resolved resolved;
  // Only the first entry carries a canonical name.
  if (found != nullptr && found->ai_canonname != nullptr) resolved.canonical_name = found->ai_canonname;
  // Addresses keep getaddrinfo's order with repeats dropped, as when one address comes back once
  // for each socket type.
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    const std::optional<Address> address = from_sockaddr(entry->ai_addr);
    if (!address) continue;
    const auto same = [&](const Address& kept) { return same_address(kept, *address); };
    if (std::none_of(resolved.addresses.begin(), resolved.addresses.end(), same)) {
      resolved.addresses.push_back(*address);
    }
  }
  // A list holding only unknown families counts as not found.
  if (resolved.addresses.empty()) {
    answer.failure = Failure::kNotFound;
    return answer;
  }
  answer.resolved = std::move(resolved);
  return answer;
}

// Builds the socket address for the family in storage big enough for either, and passes the exact
// length of the one built.
NameAnswer name_of(const Address& address, bool numeric_host, bool name_required, bool numeric_service, bool datagram) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (address.family == Family::kV6) {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(address.port);
    v6.sin6_scope_id = address.scope;
    std::memcpy(&v6.sin6_addr, address.bytes.data(), 16);
    std::memcpy(&storage, &v6, sizeof v6);
    length = sizeof v6;
  } else {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(address.port);
    std::memcpy(&v4.sin_addr, address.bytes.data(), 4);
    std::memcpy(&storage, &v4, sizeof v4);
    length = sizeof v4;
  }
  char node[NI_MAXHOST] = {};
  char service[NI_MAXSERV] = {};
  const int flags = (numeric_host ? NI_NUMERICHOST : 0) | (name_required ? NI_NAMEREQD : 0) |
                    (numeric_service ? NI_NUMERICSERV : 0) | (datagram ? NI_DGRAM : 0);
  NameAnswer answer;
  // Any failure returns found false with empty node and service.
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&storage), length, node, sizeof node, service, sizeof service,
                  flags) != 0) {
    return answer;
  }
  answer.found = true;
  answer.node = node;
  answer.service = service;
  return answer;
}

}  // namespace um::host
