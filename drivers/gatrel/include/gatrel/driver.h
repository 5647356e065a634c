// Gatrel's one export: the entry point the system calls when it loads the filter driver.
#pragma once

#include "common/export.h"
#include "km/driver.h"
#include "km/types.h"

extern "C" {
// Brings the driver up (log mask, Corbel's interface version, its device, its module table, the
// filtering-engine layers, the unload gate's subscription). On failure everything done so far is
// undone and the failing status returned; STATUS_INVALID_KERNEL_INFO_VERSION when Corbel answers another
// interface version, before anything is made.
DRIVER_EXPORT NTSTATUS DriverEntry(PDRIVER_OBJECT driver_object, PUNICODE_STRING registry_path);
}
