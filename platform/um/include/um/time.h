// Time of user mode, from the stand-in's clock (base/scheduler.h): virtual in tests, driven by the
// wall clock in programs. The clock must have been started (the user-mode fixture does).
#pragma once

#include "um/types.h"

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
using LPFILETIME = FILETIME*;

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;  // 0 = Sunday
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
using LPSYSTEMTIME = SYSTEMTIME*;

static_assert(sizeof(FILETIME) == 8 && sizeof(SYSTEMTIME) == 16);

extern "C" {

// Milliseconds since boot: the interrupt time in milliseconds (GetTickCount wraps at 2^32).
DWORD GetTickCount();
ULONGLONG GetTickCount64();

// System time (UTC) in 100 ns units since 1601-01-01, and as calendar fields.
VOID GetSystemTimeAsFileTime(LPFILETIME time);
VOID GetSystemTime(LPSYSTEMTIME time);
// System time minus the time-zone bias the clock was given.
VOID GetLocalTime(LPSYSTEMTIME time);

}  // extern "C"
