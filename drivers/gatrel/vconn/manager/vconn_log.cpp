// The manager's notification log line, shared by the new, connected and close notices.
//
// Kernel mode, any IRQL.

#include "common/ip_addr_text.h"
#include "common/log.h"
#include "vconn/manager/vconn_obj.h"

// Returns before any formatting when info logging is off. If either end's family is unset, it
// writes a shorter line without addresses and never calls IPAddrToStringA. Local is checked first,
// so when both ends are empty the line names only the local one. Both text buffers are on the
// stack.
VOID VconnLogNotification(const char* notice, const VconnObj* vconn) {
  if (!LOG_ENABLED(LOG_LEVEL_INFO)) return;
  const PVOID user_context = reinterpret_cast<PVOID>(vconn->user_context);
  if (vconn->local.family == kNetAddrFamilyUnset) {
    LOG_INFO("[%s notification (UserCtx: %#p; Context: %#I64x)]: local address empty", notice, user_context,
             vconn->cookie);
    return;
  }
  if (vconn->remote.family == kNetAddrFamilyUnset) {
    LOG_INFO("[%s notification (UserCtx: %#p; Context: %#I64x)]: remote address empty", notice, user_context,
             vconn->cookie);
    return;
  }
  char local[kIPAddrTextChars];
  char remote[kIPAddrTextChars];
  LOG_INFO("[%s notification (UserCtx: %#p; Context: %#I64x)]: local: %s:%u; remote: %s:%u", notice, user_context,
           vconn->cookie, IPAddrToStringA(vconn->local.address, vconn->local.family, local), vconn->local.port,
           IPAddrToStringA(vconn->remote.address, vconn->remote.family, remote), vconn->remote.port);
}
