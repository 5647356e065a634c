// The interim callout routines (see callout_routines.h).
//
// Kernel mode: classify up to DISPATCH_LEVEL, the rest at PASSIVE_LEVEL.

#include "wfp/callout_routines.h"

#include "km/status.h"

namespace {

// Permits while the write right is held, and keeps the right, so that a later filter of the layer
// still decides.
void permit(FWPS_CLASSIFY_OUT0* classifyOut) {
  if ((classifyOut->rights & FWPS_RIGHT_ACTION_WRITE) != 0) classifyOut->actionType = FWP_ACTION_PERMIT;
}

}  // namespace

void HvInterimClassify0(const FWPS_INCOMING_VALUES0*, const FWPS_INCOMING_METADATA_VALUES0*, void*, const FWPS_FILTER0*,
                        UINT64, FWPS_CLASSIFY_OUT0* classifyOut) {
  permit(classifyOut);
}

NTSTATUS HvInterimNotify0(FWPS_CALLOUT_NOTIFY_TYPE, const GUID*, const FWPS_FILTER0*) { return STATUS_SUCCESS; }
