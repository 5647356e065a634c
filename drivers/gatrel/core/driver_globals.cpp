// Kernel mode.

#include "core/driver_globals.h"

PDRIVER_OBJECT gDriverObject = nullptr;
PDEVICE_OBJECT gDeviceObject = nullptr;
// Empty braces value-initialize all seven UCHAR members to zero.
WFP_SETTINGS WFPSettings = {};
