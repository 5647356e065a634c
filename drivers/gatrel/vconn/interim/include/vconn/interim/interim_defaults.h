// What Gatrel answers for the connection helper's requests until the VConnHelper component is
// built: none of them is served. The shipped library reaches it through VconnHelperDispatchRequest
// (interim_entry_points.cpp); the test doubles answer with it while no double is installed.
//
// Kernel mode, up to DISPATCH_LEVEL.
#pragma once

#include "vconn/vconn.h"

// STATUS_NOT_IMPLEMENTED for every code (request 0 reaches it only after the filter core's own
// sources). STATUS_INVALID_PARAMETER without a request.
NTSTATUS VconnInterimHelperDispatch(const VConnHelperRequest* request);
