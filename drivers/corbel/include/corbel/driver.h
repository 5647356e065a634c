// Corbel's start and stop. Corbel works only as a library: the system loads it for its importers
// and calls DllInitialize with its service key; its driver entry point refuses to start it.
#pragma once

#include "common/export.h"
#include "km/types.h"

// Interface version that importers check before they use Corbel.
#define COMMON_DRV_VERSION 0x2000000

extern "C" {
DRIVER_EXPORT NTSTATUS DriverEntry(PVOID driver_object, PUNICODE_STRING registry_path);
DRIVER_EXPORT NTSTATUS DllInitialize(PUNICODE_STRING registry_path);
DRIVER_EXPORT NTSTATUS DllUnload();
DRIVER_EXPORT ULONG CommonDrv_Version();
}

// Set by the process monitor when its image-load notification cannot be removed again; while set,
// DllUnload refuses, since the notification would call into unloaded code.
extern UCHAR DllUnloadBlocked;
