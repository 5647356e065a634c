// The packet library's control component (component 15) as Corbel's component registry calls it;
// its requests are Gatrel's exported wire format (gatrel/netpkt_control.h).
#pragma once

#include "corbel/components.h"
#include "gatrel/netpkt_control.h"
#include "km/types.h"

// STATUS_INVALID_PARAMETER for a null request, or null data for codes 0, 2, 3 and 4; the code's
// status (codes 2 and 3 STATUS_NOT_IMPLEMENTED while connection tracking has not installed its
// routines); STATUS_NOT_IMPLEMENTED for any other code.
NTSTATUS NetPktDrvControlComponent_UserControlFn(const ComponentDescriptor* descriptor, PVOID request);
