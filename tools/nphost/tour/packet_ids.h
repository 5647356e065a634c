// nphost's packet identifications: with Gatrel loaded, the host-authentication double pushes the
// association of one address pair, a list of outbound IPv4 packets of that pair and of another is
// classified at OUTBOUND_IPPACKET_V4 (Gatrel logs each group it walks), and the pair's association
// is looked up with one of the identifications twice: found with it (3), then without it (1), since
// a look-up consumes what it finds. The association is removed again. Nothing of this when the
// active configuration's features do not ask for packet identifications (bits 3 and 4).
#pragma once

#include "host/driver_image.h"

namespace nphost {

// False when a step failed or an answer was not the one expected.
bool report_packet_ids(const DriverImage& corbel);

}  // namespace nphost
