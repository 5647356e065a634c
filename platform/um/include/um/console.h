// The standard handles as consoles: UTF-16 text written to them reaches the process's standard
// output or error as UTF-8.
#pragma once

#include "um/types.h"

struct HWND__;
using HWND = HWND__*;

#define STD_INPUT_HANDLE (static_cast<DWORD>(-10))
#define STD_OUTPUT_HANDLE (static_cast<DWORD>(-11))
#define STD_ERROR_HANDLE (static_cast<DWORD>(-12))

extern "C" {

// The handle of the standard output or error; the input and any other number are
// INVALID_HANDLE_VALUE with ERROR_INVALID_HANDLE (the stand-in has no console input).
HANDLE GetStdHandle(DWORD std_handle);

// Writes `units` UTF-16 units as UTF-8 (an unpaired surrogate as U+FFFD), after what the C
// library's stdout or stderr buffered, and reports the units written. A handle that is not a
// standard one is ERROR_INVALID_HANDLE; null text with a non-zero count ERROR_INVALID_PARAMETER.
BOOL WriteConsoleW(HANDLE console, const VOID* buffer, DWORD units, LPDWORD written, LPVOID reserved);

// The process's console window: null unless a program or test gave it one
// (um/control/language.h), as for a service.
HWND GetConsoleWindow();

}  // extern "C"
