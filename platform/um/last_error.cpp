/*
 * Keeps each thread's own last error code, starting at ERROR_SUCCESS.
 */
#include "um/last_error.h"

namespace {

thread_local DWORD last_error = ERROR_SUCCESS;

}  // namespace

extern "C" {

DWORD GetLastError() { return last_error; }

VOID SetLastError(DWORD error) { last_error = error; }

}  // extern "C"
