// nphost: the authentication rules and the current server authentication policy of the active
// configuration, asked through Corbel's exports as the filter driver asks them.
#pragma once

#include "driver_image.h"

namespace nphost {

// One example connection: the server's side, then the client's.
struct ExampleAuthPair {
  const char* server;
  unsigned short server_port;
  const char* client;
  unsigned short client_port;
};

// The example policy's peer (examples/policy/base.json) on the port its rule names, the same peer on
// another port, a neighbour of it, and an IPv6 pair, all over TCP.
inline constexpr ExampleAuthPair kExampleAuthPairs[] = {
    {"10.20.0.7", 445, "192.168.1.10", 50000},
    {"10.20.0.7", 80, "192.168.1.10", 50001},
    {"10.20.0.8", 445, "192.168.1.10", 50002},
    {"2001:db8::7", 445, "2001:db8::10", 50003},
};

// Prints, per example pair, the answer of the check for service "NDIS_Auth" (server first), and the
// first bytes of the current server policy ("none" without one). False when a call fails.
bool report_auth_rules(const DriverImage& corbel);

}  // namespace nphost
