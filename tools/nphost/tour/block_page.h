// nphost: the block page of the active configuration, rendered for an example blocked URL through
// Corbel's exports.
#pragma once

#include "host/driver_image.h"
#include "inputs/stage_queries.h"

namespace nphost {

// Prints whether the active configuration has a page template and the page rendered for the URL
// (scheme left empty, so "http"), one line per writer call. False when the snapshot cannot be had
// or the rendering fails.
bool report_block_page(const DriverImage& corbel, const BlockedUrlQuery& url);

}  // namespace nphost
