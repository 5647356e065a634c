// The pre-check of a connection that has no virtual connection yet. It fails open: an error of the
// manager's check never refuses a connection.
//
// Kernel mode, up to DISPATCH_LEVEL.

#include "common/log.h"
#include "connections/wfp_vconn.h"
#include "vconn/vconn.h"

ULONG WFPVconnIsConnectionAllowed(const ConnectionInfo* info) {
  UCHAR allowed = 1;
  NTSTATUS status = VconnIsConnectionAllowed(&info->local, &info->remote, info->outbound, &info->client, &allowed);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("VconnIsConnectionAllowed", status);
    return kWFPVconnAllowed;
  }
  return allowed != 0 ? kWFPVconnAllowed : kWFPVconnRefused;
}
