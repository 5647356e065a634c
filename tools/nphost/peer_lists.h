// nphost: what the active configuration's IP black and white lists and telemetry bases say of a few
// example peers, asked through Corbel's exports as the stream handlers and the connection manager
// ask them.
#pragma once

#include "driver_image.h"

namespace nphost {

// Peers of the lists of examples/policy/ip_lists_telemetry.json: one only a black list holds, one
// a black range and a white list hold, an IPv6 address in both kinds, one in no list, and two
// telemetry addresses (one inside a range); then names its telemetry DNS list matches or not.
inline constexpr const char* kExamplePeers[] = {
    "192.0.2.66", "198.51.100.10", "2001:db8:bad::1", "203.0.113.200", "192.0.2.20", "192.0.2.40",
};
inline constexpr const char* kExamplePeerNames[] = {"telemetry.example", "eu.telemetry.example", "example.com"};

// Prints, per example peer, the IP lists' answer with all lists asked (and the black list that
// holds it), whether the lists allow it, and the telemetry address check's answer (the list and
// the action); then the telemetry DNS check's answer per example name. False when the
// configuration cannot be had.
bool report_peer_lists(const DriverImage& corbel);

}  // namespace nphost
