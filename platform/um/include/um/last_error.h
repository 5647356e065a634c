// The calling thread's last error, which Win32 routines set when they fail (and some when they
// succeed, such as CreateFileW finding the file with OPEN_ALWAYS). Each thread has its own; a
// new thread starts at ERROR_SUCCESS.
#pragma once

#include "um/types.h"

extern "C" {

DWORD GetLastError();
VOID SetLastError(DWORD error);

}  // extern "C"
