// nphost: the block page of the active configuration, rendered for an example blocked URL through
// Corbel's exports.
#pragma once

#include "driver_image.h"

namespace nphost {

// The URL the page is rendered for: its host and path are escaped differently by each URL kind.
inline constexpr char kExampleBlockedHost[] = "blocked.example";
inline constexpr char kExampleBlockedPath[] = "/a b?q=<x>&r='1'";

// Prints whether the active configuration has a page template and the page rendered for the
// example URL (scheme left empty, so "http"), one line per writer call. False when the snapshot
// cannot be had or the rendering fails.
bool report_block_page(const DriverImage& corbel);

}  // namespace nphost
