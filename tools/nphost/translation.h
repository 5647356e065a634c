// nphost: one translation lookup on the active configuration, as the packet pipeline makes it,
// through Corbel's exports.
#pragma once

#include "driver_image.h"

namespace nphost {

// The packet looked up: traffic of the example client towards the published address, direction
// code 1 (the rule's endpoint A is expected). examples/policy/base.json translates it.
inline constexpr char kExampleTranslationTraffic[] = "10.20.0.7";
inline constexpr char kExampleTranslationEndpoint[] = "192.168.10.20 tcp port 3389";
inline constexpr unsigned kExampleTranslationDirection = 1;

// Prints the endpoint the lookup gives with its rule's identifier, or that no rule translates the
// packet. False when the lookup fails otherwise.
bool report_translation(const DriverImage& corbel);

}  // namespace nphost
