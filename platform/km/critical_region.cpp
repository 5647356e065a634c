// Critical and guarded regions.

#include "km/critical_region.h"

extern "C" {

VOID KeEnterCriticalRegion() {}
VOID KeLeaveCriticalRegion() {}
VOID KeEnterGuardedRegion() {}
VOID KeLeaveGuardedRegion() {}
BOOLEAN KeAreApcsDisabled() { return FALSE; }
BOOLEAN KeAreAllApcsDisabled() { return FALSE; }

}  // extern "C"
