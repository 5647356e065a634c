// What drivers ask of the running system: its version, whether it booted in safe mode, and the
// addresses of kernel routines looked up by name. Any IRQL for the version and the boot mode;
// routine lookups at PASSIVE_LEVEL, as on Windows. Tests and host programs change the answers
// through km/control/system.h.
#pragma once

#include <string_view>

#include "km/types.h"

#define VER_PLATFORM_WIN32_NT 2
#define VER_NT_WORKSTATION 0x0000001
#define VER_NT_DOMAIN_CONTROLLER 0x0000002
#define VER_NT_SERVER 0x0000003
#define VER_SUITE_SINGLEUSERTS 0x00000100

struct RTL_OSVERSIONINFOW {
  ULONG dwOSVersionInfoSize;  // set by the caller: which of the two structures it passes
  ULONG dwMajorVersion;
  ULONG dwMinorVersion;
  ULONG dwBuildNumber;
  ULONG dwPlatformId;
  WCHAR szCSDVersion[128];  // service pack name; empty
};
using PRTL_OSVERSIONINFOW = RTL_OSVERSIONINFOW*;

struct RTL_OSVERSIONINFOEXW {
  ULONG dwOSVersionInfoSize;
  ULONG dwMajorVersion;
  ULONG dwMinorVersion;
  ULONG dwBuildNumber;
  ULONG dwPlatformId;
  WCHAR szCSDVersion[128];
  USHORT wServicePackMajor;
  USHORT wServicePackMinor;
  USHORT wSuiteMask;
  UCHAR wProductType;
  UCHAR wReserved;
};
using PRTL_OSVERSIONINFOEXW = RTL_OSVERSIONINFOEXW*;

static_assert(sizeof(RTL_OSVERSIONINFOW) == 276);
static_assert(sizeof(RTL_OSVERSIONINFOEXW) == 284);
static_assert(offsetof(RTL_OSVERSIONINFOEXW, wServicePackMajor) == 276);

extern "C" {
// Fills the structure that dwOSVersionInfoSize names (a workstation with no service pack, platform
// VER_PLATFORM_WIN32_NT); STATUS_INVALID_PARAMETER, writing nothing, for any other size.
NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW version_information);

// Points at the boot mode: 0 for a normal boot, 1 for safe mode (minimal), 2 for safe mode with
// networking, 3 for directory services repair. Drivers read *InitSafeBootMode.
extern PULONG InitSafeBootMode;

// The routine of that exact name (names are case-sensitive, as exports are), or NULL when the
// system has none by that name.
PVOID MmGetSystemRoutineAddress(PUNICODE_STRING system_routine_name);
}

namespace km {

// Adds a routine to the ones MmGetSystemRoutineAddress finds by default: the kernel's own files
// call this at kernel start for routines that drivers look up by name instead of importing. A
// null address removes the name.
void register_system_routine(std::string_view name, void* address);

}  // namespace km
