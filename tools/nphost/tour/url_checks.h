// nphost's URL checks: each URL of a list file checked against the URL lists of the active
// configuration, its answer printed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "host/driver_image.h"

namespace nphost {

// One URL a line ("host/path"; "#" starts a comment, blank lines are skipped), its host and path
// checked in the forms the HTTP gate gives a request's (sd87c/gate_forms.h). Prints each URL with
// "not listed", "black-listed" (with the rule's texts) or "black-listed, let through by the white
// list". Returns the stage's conclusion, what the list's URLs came to ("3 URL(s) of <list>: 1
// black-listed, 1 let through by the white list, 1 not listed"), or nullopt when the snapshot
// cannot be had or the file read.
std::optional<std::string> report_url_checks(const DriverImage& corbel, const std::filesystem::path& list);

}  // namespace nphost
