// Pending an ALE classification and completing it later. A callout pends from inside its classify
// routine, with the completion handle of the classification's metadata, then answers
// FWP_ACTION_BLOCK with FWPS_CLASSIFY_OUT_FLAG_ABSORB; the operation stays parked until the callout
// completes it. Up to DISPATCH_LEVEL.
#pragma once

#include "km/types.h"
#include "ndis/ndis.h"

extern "C" {

// Parks the classification the completion handle belongs to and gives its completion context.
// STATUS_INVALID_PARAMETER, nothing parked, for a NULL output or a handle that is not the
// completion handle of a classification running now (no handle in the metadata, a made-up one, one
// whose classification has returned); STATUS_FWP_CANNOT_PEND for a re-authorization (FLAGS holds
// FWP_CONDITION_FLAG_IS_REAUTHORIZE) and for a classification already pended.
NTSTATUS FwpsPendOperation0(HANDLE completionHandle, HANDLE* completionContext);

// Ends a parked operation. A pended connect is classified again at its layer with
// FWP_CONDITION_FLAG_IS_REAUTHORIZE in FLAGS (inside this call or later on an engine thread, as the
// engine is set: wfp/control/pend.h). A pended accept is classified again when a list cloned from
// its packet, or the list given here, is injected as received (FwpsInjectTransportReceiveAsync0).
// A context that is not parked (unknown, or completed already) is a bug check.
void FwpsCompleteOperation0(HANDLE completionContext, NET_BUFFER_LIST* netBufferList);

}  // extern "C"
