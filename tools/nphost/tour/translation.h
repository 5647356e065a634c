// nphost: one translation lookup on the active configuration, as the packet pipeline makes it,
// through Corbel's exports.
#pragma once

#include "host/driver_image.h"
#include "inputs/stage_queries.h"

namespace nphost {

// Prints the endpoint the lookup of the packet gives with its rule's identifier, or that no rule
// translates the packet. False when the lookup fails otherwise.
bool report_translation(const DriverImage& corbel, const TranslationQuery& query);

}  // namespace nphost
