// What the Tools module's tests see of its beep: the module step and the count of armed stops.
#pragma once

#include "km/types.h"

// The module step "Initialize_Tools": finds HalMakeBeep and prepares the stop timer. Never fails.
NTSTATUS Initialize_Tools();
// Cancels a pending stop (silencing the speaker in its place) and waits for a stop DPC in flight.
VOID Cleanup_Tools();

// Stop timers armed whose DPC has not finished yet; changed only by interlocked operations.
extern LONG gBeepStopsInFlight;
