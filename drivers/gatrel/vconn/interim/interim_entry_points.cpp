// The connection helper's dispatch in the shipped library, answered by the interim default. Tests
// link the doubles of testing/vconn_manager under this name instead.

#include "vconn/interim/interim_defaults.h"
#include "vconn/vconn.h"

NTSTATUS VconnHelperDispatchRequest(PVOID, VConnHelperRequest* request) { return VconnInterimHelperDispatch(request); }
