// What Gatrel's entry leaves for the rest of the driver: the driver object, its unnamed device
// object, and the switches its settings module reads from the service key. The WFP layers read
// them when they build; the callouts read the switches while they classify.
//
// Kernel mode. The objects are written at entry and unload, on the loading thread; the switches
// are single bytes, written by the settings module and read without a lock at any IRQL.
#pragma once

#include "km/driver.h"
#include "km/types.h"

// Null until entry stores them; the device object again once unload deletes it.
extern PDRIVER_OBJECT gDriverObject;
extern PDEVICE_OBJECT gDeviceObject;

// The switches, in their documented order; every byte 0 until the settings module starts.
struct WFP_SETTINGS {
  UCHAR HandleLocalConnections;
  UCHAR UseWFPStreamInspectionNBLLeakFix;
  UCHAR UseWFPStreamBufferedInspectionCode;
  UCHAR ForceConnectionsSuspendInbound;   // "ForceConnectionsSuspend" bit 0
  UCHAR ForceConnectionsSuspendOutbound;  // "ForceConnectionsSuspend" bit 1
  UCHAR ConnLvlAccessCheckForNonTCPUDP;
  UCHAR UseMacFrameLayers;  // decided at start, never re-read
};
static_assert(sizeof(WFP_SETTINGS) == 7);

extern WFP_SETTINGS WFPSettings;
