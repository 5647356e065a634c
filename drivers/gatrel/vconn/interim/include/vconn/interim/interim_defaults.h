// The test doubles' answer to the connection helper's requests while no double is installed: none
// of them is served. The shipped library answers them in the manager (VconnHelperDispatchRequest).
//
// Kernel mode, up to DISPATCH_LEVEL.
#pragma once

#include "vconn/vconn.h"

// STATUS_NOT_IMPLEMENTED for every code (request 0 reaches it only after the filter core's own
// sources). STATUS_INVALID_PARAMETER without a request.
NTSTATUS VconnInterimHelperDispatch(const VConnHelperRequest* request);
