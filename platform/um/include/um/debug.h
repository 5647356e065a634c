// Text for the debugger. Nothing listens in a program: the text is dropped, as on Windows without
// a debugger; a test collects it (um/control/debug.h).
#pragma once

#include "um/types.h"

extern "C" {

// A null text is ignored.
VOID OutputDebugStringW(LPCWSTR text);

}  // extern "C"
