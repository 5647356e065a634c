// What the server-location tests collect: each address a look-up hands to its callback, as text
// (kerberos/host_socket.h), and the socket type it came with.
#pragma once

#include <string>
#include <vector>

#include "kerberos/host_socket.h"

namespace kerberos_testing {

inline constexpr int kStream = 1;
inline constexpr int kDatagram = 2;

struct FoundAddresses {
  std::vector<std::string> addresses;
  std::vector<int> socktypes;
  int stopAfter = 0;  // the callback asks to stop after this many; 0: never
};

// The look-ups' callback over a FoundAddresses.
inline int CollectAddress(void* data, int socktype, sockaddr* address) {
  auto& found = *static_cast<FoundAddresses*>(data);
  found.addresses.push_back(kerberos::DescribeHostSocketAddress(address));
  found.socktypes.push_back(socktype);
  return found.stopAfter != 0 && static_cast<int>(found.addresses.size()) >= found.stopAfter ? 1 : 0;
}

}  // namespace kerberos_testing
