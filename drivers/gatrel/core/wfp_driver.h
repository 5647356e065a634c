// The filter driver's entry and unload (module WFPDriver), and what they keep for the rest of the
// driver: the driver object and the unnamed device object that the filtering engine's calls need.
//
// Kernel mode, PASSIVE_LEVEL, on the thread that loads or unloads the driver.
#pragma once

#include "gatrel/driver.h"
#include "km/driver.h"
#include "km/types.h"

// The unnamed device made at entry (null when there is none): the filtering engine's state
// subscription and callout registrations are made with it.
extern PDEVICE_OBJECT gWfpDeviceObject;
// The driver object, saved just before the unload gate's subscription; the NDIS pools are made for
// it.
extern PDRIVER_OBJECT gWfpDriverObject;

// The unload routine, and DriverEntry's undo after a failure: tolerates a partly built driver.
VOID WFPDrvUnloadDriver(PDRIVER_OBJECT driver_object);
// Corbel's one-shot callback when its unload gate opens: installs WFPDrvUnloadDriver.
VOID EnableDriverUnload();
