// nphost's endpoint text. See endpoint_text.h.

#include "record_text/endpoint_text.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>

namespace nphost {

// Turns the address bytes into dotted or colon text by family, leaving "?" for any other family,
// then appends the protocol name and the port when they are known.
std::string endpoint_text(const NetAddr& address) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (address.family == kNetAddrFamilyIPv4) {
    uint32_t host_order;
    // The IPv4 address is held as a host-order 32-bit value, so htonl gives inet_ntop the network
    // order it reads: 0xC0000214 prints as 192.0.2.20.
    std::memcpy(&host_order, address.address, sizeof host_order);
    const uint32_t network_order = htonl(host_order);
    inet_ntop(AF_INET, &network_order, text, sizeof text);
  } else if (address.family == kNetAddrFamilyIPv6) {
    inet_ntop(AF_INET6, address.address, text, sizeof text);
  }
  std::string result = text;
  // Only IP protocols 6 (TCP) and 17 (UDP) get a word, and a port of 0 is left out.
  if (address.protocol == 6) result += " tcp";
  if (address.protocol == 17) result += " udp";
  if (address.port != 0) result += " " + std::to_string(address.port);
  return result;
}

}  // namespace nphost
