// Corbel's start and stop. Corbel works only as a library: the system loads it for its importers
// and calls DllInitialize with its service key; its driver entry point refuses to start it.
#pragma once

#include "common/export.h"
#include "km/driver.h"
#include "km/types.h"

// Interface version that importers check before they use Corbel.
#define COMMON_DRV_VERSION 0x2000000

// The service key the system starts Corbel with (DllInitialize's registry path) and its Parameters
// subkey, which holds Corbel's settings and the configuration blobs with the values naming them.
// One spelling, widened for the kernel's UTF-16 names and kept narrow for the registry store's
// UTF-8 calls.
#define CORBEL_SERVICE_KEY "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Corbel"
#define CORBEL_PARAMETERS_KEY CORBEL_SERVICE_KEY "\\Parameters"
inline constexpr WCHAR kCorbelServiceKey[] = u"" CORBEL_SERVICE_KEY;
inline constexpr WCHAR kCorbelParametersKey[] = u"" CORBEL_PARAMETERS_KEY;
inline constexpr char kCorbelParametersKeyUtf8[] = CORBEL_PARAMETERS_KEY;

extern "C" {
DRIVER_EXPORT NTSTATUS DriverEntry(PDRIVER_OBJECT driver_object, PUNICODE_STRING registry_path);
DRIVER_EXPORT NTSTATUS DllInitialize(PUNICODE_STRING registry_path);
DRIVER_EXPORT NTSTATUS DllUnload();
DRIVER_EXPORT ULONG CommonDrv_Version();
}

// Set by the process monitor when its image-load notification cannot be removed again; while set,
// DllUnload refuses, since the notification would call into unloaded code.
extern UCHAR DllUnloadBlocked;
