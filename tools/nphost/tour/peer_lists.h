// nphost: what the active configuration's IP black and white lists and telemetry bases say of a few
// example peers, asked through Corbel's exports as the stream handlers and the connection manager
// ask them.
#pragma once

#include "host/driver_image.h"
#include "inputs/stage_queries.h"

namespace nphost {

// Prints, per peer of the query, the IP lists' answer with all lists asked (and the black list that
// holds it), whether the lists allow it, and the telemetry address check's answer (the list and
// the action); then the telemetry DNS check's answer per name of the query. False when the
// configuration cannot be had.
bool report_peer_lists(const DriverImage& corbel, const PeerListsQuery& query);

}  // namespace nphost
