/*
 * Refuses every helper request as not implemented, and a null one as invalid.
 */
#include "vconn/interim/interim_defaults.h"

#include "km/status.h"

NTSTATUS VconnInterimHelperDispatch(const VConnHelperRequest* request) {
  return request != nullptr ? STATUS_NOT_IMPLEMENTED : STATUS_INVALID_PARAMETER;
}
