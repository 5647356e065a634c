// nphost's URL checks: each URL of a list file checked against the URL lists of the active
// configuration, its answer printed.
#pragma once

#include <filesystem>

#include "host/driver_image.h"

namespace nphost {

// One URL a line ("host/path"; "#" starts a comment, blank lines are skipped), its host and path
// checked in the forms the HTTP gate gives a request's (sd87c/gate_forms.h). Prints each URL with
// "not listed", "black-listed" (with the rule's texts) or "black-listed, let through by the white
// list". False when the snapshot cannot be had or the file read.
bool report_url_checks(const DriverImage& corbel, const std::filesystem::path& list);

}  // namespace nphost
