// The process environment as Win32 shows it: names compared without regard to case, values in
// UTF-16 (held in the process's C environment as UTF-8).
#pragma once

#include "um/types.h"

extern "C" {

// Replaces each "%name%" whose variable is defined by its value; a reference to an undefined
// variable stays as written (both percent signs included) and the scan goes on after it, and a
// lone "%" stays. Returns the units of the result with its terminator; when they do not fit in
// `size` units the result is the units needed and nothing is written. A null `source`, or a null
// `destination` with a non-zero size, is 0 with ERROR_INVALID_PARAMETER.
DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size);

// Sets a variable (a null `value` removes it; removing one that is not set succeeds). A null or
// empty name, or one holding "=", is ERROR_INVALID_PARAMETER.
BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value);

}  // extern "C"
