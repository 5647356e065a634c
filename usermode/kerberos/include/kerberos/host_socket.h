// Socket addresses in the host's own layout, the one the Kerberos library and its locator plug-ins
// exchange (struct sockaddr of the C library), beside the Winsock layout of our resolver
// (um/ws2tcpip.h). Both lay out IPv4 and IPv6 addresses alike; only the IPv6 family's number
// differs. This header names neither's constants, so either side may include it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

struct sockaddr;

namespace kerberos {

// One IPv4 or IPv6 address in the host's layout.
struct HostSocketAddress {
  alignas(8) unsigned char bytes[28];
  size_t length;

  sockaddr* get() { return reinterpret_cast<sockaddr*>(bytes); }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(bytes); }
  // Sets the port (given in host order; stored in network order).
  void SetPort(uint16_t port);
};

// The host's form of a Winsock address of `length` bytes: IPv4 (2) in 16 bytes or IPv6 (23) in
// 28; none for another family or a shorter address.
std::optional<HostSocketAddress> ToHostSocketAddress(const void* winsockAddress, size_t length);

// The Winsock number of a host address family: AF_UNSPEC, AF_INET and AF_INET6; none for another.
std::optional<int> WinsockFamily(int hostFamily);

// "192.0.2.7:88" or "[2001:db8::7]:88" for a host address; "?" for another family.
std::string DescribeHostSocketAddress(const sockaddr* address);

}  // namespace kerberos
