// Following the filtering engine's service state (module WFPAvailMonitor): the WFP layers are built
// each time the engine enters the running state and removed each time it leaves it, so the
// provider, sublayers, callouts and filters come back after every restart of the engine.
//
// Notices arrive on the engine's notifier threads and may overlap the start, the stop and each
// other; one wait lock serializes them from the exchange of the last state seen through the state
// callback, so a build and a teardown never run at once.
//
// Kernel mode, PASSIVE_LEVEL.
#pragma once

#include "km/types.h"

// Starts following the engine's state and applies the current one: when the engine runs, the layers
// are built here, and a failure to build them is returned.
NTSTATUS Initialize_WFPLayers();
// Stops following the engine's state, waits for a notice in progress, then removes the layers
// whatever the engine's state.
VOID Cleanup_WFPLayers();

// The handler of each state notice (FWPM_SERVICE_STATE), also called once by Initialize_WFPLayers.
NTSTATUS IntOnBFEServiceStatusChanged(ULONG state);
// The state callback: running builds the layers (WFPLayersInitialize), not running removes them.
NTSTATUS WFPLayersOnBFEStateChange(BOOLEAN running);
