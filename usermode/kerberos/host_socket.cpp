// The one source of this library with the C library's socket headers (compiled alone): their
// AF_* numbers are the host's, not Winsock's.
#include "kerberos/host_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

namespace kerberos {
namespace {

// Winsock's family numbers (um/ws2tcpip.h), spelt here since that header cannot be included.
constexpr uint16_t kWinsockInet = 2;
constexpr uint16_t kWinsockInet6 = 23;

}  // namespace

std::optional<HostSocketAddress> ToHostSocketAddress(const void* winsockAddress, size_t length) {
  // The family field's two bytes must exist before they are read; memcpy reads them without
  // assuming alignment.
  if (winsockAddress == nullptr || length < sizeof(uint16_t)) return std::nullopt;
  uint16_t family = 0;
  std::memcpy(&family, winsockAddress, sizeof(family));
  HostSocketAddress host{};
  // A matching family with fewer than sizeof(sockaddr_in) bytes gives none; any bytes beyond that
  // size are dropped.
  if (family == kWinsockInet && length >= sizeof(sockaddr_in)) {
    host.length = sizeof(sockaddr_in);
    std::memcpy(host.bytes, winsockAddress, host.length);
    // Only the family is rewritten to the host's number; the port and address keep the bytes they
    // had.
    reinterpret_cast<sockaddr_in*>(host.bytes)->sin_family = AF_INET;
    return host;
  }
  if (family == kWinsockInet6 && length >= sizeof(sockaddr_in6)) {
    // The IPv6 copy fills the 28-byte buffer exactly, so the copy cannot overrun it.
    static_assert(sizeof(sockaddr_in6) == sizeof(host.bytes));
    host.length = sizeof(sockaddr_in6);
    std::memcpy(host.bytes, winsockAddress, host.length);
    reinterpret_cast<sockaddr_in6*>(host.bytes)->sin6_family = AF_INET6;
    return host;
  }
  return std::nullopt;
}

void HostSocketAddress::SetPort(uint16_t port) {
  // sin_port and sin6_port share their place.
  reinterpret_cast<sockaddr_in*>(bytes)->sin_port = htons(port);
}

// AF_UNSPEC maps to 0; any other host family gives none, leaving the caller to reject it.
std::optional<int> WinsockFamily(int hostFamily) {
  switch (hostFamily) {
    case AF_UNSPEC:
      return 0;
    case AF_INET:
      return kWinsockInet;
    case AF_INET6:
      return kWinsockInet6;
    default:
      return std::nullopt;
  }
}

std::string DescribeHostSocketAddress(const sockaddr* address) {
  // Sized for the longest IPv6 text, which also fits every IPv4 address.
  char text[INET6_ADDRSTRLEN] = {};
  if (address != nullptr && address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
    // The port is turned back from network order, so sin_port bytes 00 58 print as 88.
    return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (address != nullptr && address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
    // The brackets keep the port's colon apart from the address's own colons.
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  // Null and any family other than AF_INET or AF_INET6 end here.
  return "?";
}

}  // namespace kerberos
