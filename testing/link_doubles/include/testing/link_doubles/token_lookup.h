// Corbel's LookupAccessTokenByID as the code of a test executable linking np_testing_token_lookup
// sees it: the routine's answers until a test makes the look-ups fail. The routine fails otherwise
// than "not found" only for a null out pointer, so this is how a test sees a caller's path for
// any other failure.
#pragma once

#include "km/types.h"

namespace token_lookup_double {

// Every look-up from now on fails with `status` and hands out nothing, until answer_all(). Safe
// on any thread.
void fail_with(NTSTATUS status);

// Every look-up gets the routine's answer again.
void answer_all();

}  // namespace token_lookup_double
