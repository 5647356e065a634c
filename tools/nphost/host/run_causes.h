// The causes of a run's set-up that bring the drivers error lines, noted with their words
// (expected_errors.h, run_events.h) as the run finds them.
#pragma once

#include <string_view>

#include "wfp/control/os_profile.h"

namespace nphost {

// Before each load of Corbel's configuration: an audit file in a folder the sandbox lacks.
void note_configuration_causes();

// A line of the drivers' log that tells a cause of the lines around it: a base's reload failing for
// want of its pointer values (the policy turned it on without carrying it), once a load; the HTTP
// gate's handler refusing a stream's data as malformed, which it does only for a header with no end
// within its limit.
void note_line_causes(std::string_view line);

// An OS profile without some of the optional layers.
void note_os_profile_causes(const wfp::control::OsProfile& profile);

}  // namespace nphost
