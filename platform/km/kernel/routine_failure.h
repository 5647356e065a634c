// The failure switches of km/control/routine_failures.h, as the routines read them.
#pragma once

#include <string_view>

#include "km/types.h"

namespace km {

#pragma GCC visibility push(hidden)

// The status the routine is to fail with, STATUS_SUCCESS when it is not to fail.
NTSTATUS routine_failure(std::string_view routine);
// Whether ZwQueryInformationProcess leaves the needed length of an image name unreported.
bool image_name_length_unreported();

#pragma GCC visibility pop

}  // namespace km
