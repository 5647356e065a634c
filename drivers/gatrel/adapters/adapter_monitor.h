// The adapter monitor: subscribes to the system's IP interface and unicast address notifications,
// walks the interfaces and then the addresses once at start, and turns every notification into the
// matching change of the adapter list (adapters/adapter_info.h). With the MAC-frame layers in use
// it also registers the packet pipeline's control component.
//
// Kernel mode, PASSIVE_LEVEL. Notifications arrive on worker threads, possibly at once; the adapter
// list serialises them.
#pragma once

#include "km/types.h"

// The module step: subscribes (a failure is logged and returned, nothing left subscribed), then
// registers the control component when the MAC-frame layers are used.
NTSTATUS Initialize_AdapterMonitor();
// Unregisters the control component (when registered) and ends both subscriptions.
VOID Cleanup_AdapterMonitor();
