// The Windows version test: VerifyVersionInfoW against the version the stand-in plays
// (um/control/version.h; 10.0 build 19045, service pack 0, by default).
#pragma once

#include "um/types.h"

struct OSVERSIONINFOEXW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
};

using DWORDLONG = ULONGLONG;

inline constexpr DWORD VER_MINORVERSION = 0x01;
inline constexpr DWORD VER_MAJORVERSION = 0x02;
inline constexpr DWORD VER_BUILDNUMBER = 0x04;
inline constexpr DWORD VER_SERVICEPACKMINOR = 0x10;
inline constexpr DWORD VER_SERVICEPACKMAJOR = 0x20;

inline constexpr BYTE VER_EQUAL = 1;
inline constexpr BYTE VER_GREATER = 2;
inline constexpr BYTE VER_GREATER_EQUAL = 3;
inline constexpr BYTE VER_LESS = 4;
inline constexpr BYTE VER_LESS_EQUAL = 5;

inline constexpr DWORD ERROR_BAD_ARGUMENTS = 160;
inline constexpr DWORD ERROR_OLD_WIN_VERSION = 1150;

extern "C" {

// Records `condition` for the field `typeBit` in the mask (three bits per field).
ULONGLONG VerSetConditionMask(ULONGLONG conditionMask, DWORD typeBit, BYTE condition);
// TRUE when the running version meets every field named in `typeMask`. Major, minor, service-pack
// major and service-pack minor are compared as one number, most significant first, with the
// condition of the most significant field named; the build number on its own. Not met: FALSE,
// last error ERROR_OLD_WIN_VERSION. No field, another field, or a field without a condition:
// FALSE, ERROR_BAD_ARGUMENTS.
BOOL VerifyVersionInfoW(OSVERSIONINFOEXW* info, DWORD typeMask, DWORDLONG conditionMask);

}  // extern "C"
