// The notices of a vconn's start: the new-connection step that VconnCreateConnection runs (the
// creation check, then the new notice and, for a vconn created established, the established one)
// and the established step. Each counted notice raises the vconn's pending-notification count
// before it is sent; VconnNotificationDone lowers it once the notice is over.
//
// Kernel mode, up to DISPATCH_LEVEL.

#include "common/ip_addr_text.h"
#include "common/log.h"
#include "common/utils.h"
#include "km/interlocked.h"
#include "km/status.h"
#include "vconn_check_support.h"

namespace {

// "[<title> connection notification (UserCtx: ...; Context: ...)]: local: ...; remote: ...", or
// the line ending where the first empty address stands.
VOID LogNotice(const char* title, const VconnObj* vconn) {
  if (!LOG_ENABLED(LOG_LEVEL_INFO)) return;
  const char* direction = vconn->direction == kVconnInbound ? "incoming" : "outgoing";
  const PVOID user_context = reinterpret_cast<PVOID>(vconn->user_context);
  if (vconn->local.family == kNetAddrFamilyUnset) {
    LOG_INFO("[%s %s connection notification (UserCtx: %#p; Context: 0x%I64x)]: local address empty", title,
             direction, user_context, vconn->cookie);
    return;
  }
  if (vconn->remote.family == kNetAddrFamilyUnset) {
    LOG_INFO("[%s %s connection notification (UserCtx: %#p; Context: 0x%I64x)]: remote address empty", title,
             direction, user_context, vconn->cookie);
    return;
  }
  char local[kIPAddrTextChars];
  char remote[kIPAddrTextChars];
  IPAddrToStringA(vconn->local.address, vconn->local.family, local);
  IPAddrToStringA(vconn->remote.address, vconn->remote.family, remote);
  LOG_INFO("[%s %s connection notification (UserCtx: %#p; Context: 0x%I64x)]: local: %s:%u; remote: %s:%u", title,
           direction, user_context, vconn->cookie, local, static_cast<ULONG>(vconn->local.port), remote,
           static_cast<ULONG>(vconn->remote.port));
}

// A counted notice: the pending count is raised here and lowered once by the done routine.
NTSTATUS SendCounted(ULONG code, VconnObj* vconn, ULONG wait_mode, ULONG* notify_status,
                     ThreadPoolWorkItem** async_item) {
  InterlockedIncrement(&vconn->pending_notifications);
  const NTSTATUS status =
      SendUserNotification(code, vconn, VconnNotificationDone, wait_mode, notify_status, async_item);
  if (!NT_SUCCESS(status)) LOG_FAILED("SendUserNotification", status);
  return status;
}

}  // namespace

NTSTATUS VconnNotifyNewConnection(VconnObj* vconn, ULONG wait_mode, ULONG* notify_status,
                                  ThreadPoolWorkItem** async_item) {
  if (notify_status != nullptr) *notify_status = 0;
  if (async_item != nullptr) *async_item = nullptr;
  if (vconn->field_mask != kVconnAllFields) {
    LOG_DBG("Not all fields are filled. Current mask: %#x", vconn->field_mask);
    return STATUS_SUCCESS;
  }
  const ULONG state = static_cast<ULONG>(ReadAcquire(&vconn->state));
  NTSTATUS status = DoConnObjectAccessCheckOnCreation(vconn, state);
  if (!NT_SUCCESS(status)) LOG_FAILED("DoConnObjectAccessCheckOnCreation", status);

  const UCHAR new_notice_sent = vconn->new_notice_sent;
  const UCHAR close_notice_due = vconn->close_notice_due;
  vconn->new_notice_sent = 1;
  LogNotice("New", vconn);
  vconn->close_notice_due = 1;

  if (!new_notice_sent && state < 2) {
    status = SendCounted(kVconnNoticeNewWithReply, vconn, wait_mode, notify_status, async_item);
    if (!NT_SUCCESS(status)) return status;
  }
  if (!close_notice_due && state == kVconnStateEstablished) {
    SendCounted(kVconnNoticeEstablished, vconn, kVconnWaitNormal, nullptr, nullptr);
  }
  if (notify_status != nullptr && *notify_status == 0) *notify_status = 1;
  return status;
}

VOID VconnNotifyConnectionEstablished(ULONG64 cookie) {
  VconnObj* vconn = nullptr;
  if (!NT_SUCCESS(VconnGetConnectionStrongPtrByCookie(cookie, &vconn))) return;
  if (InterlockedExchange(&vconn->state, kVconnStateEstablished) == kVconnStateConnecting) {
    if (vconn->audit && !vconn->established_audited) VconnAuditEstablished(vconn);
    LogNotice("Connected", vconn);
    SendCounted(kVconnNoticeEstablished, vconn, kVconnWaitNormal, nullptr, nullptr);
  }
  VconnRelease(&vconn);
}

VOID VconnNotificationDone(VconnObj* vconn) {
  WriteRelease64(reinterpret_cast<LONG64 volatile*>(&vconn->last_activity), static_cast<LONG64>(CurrentTickCount()));
  InterlockedDecrement(&vconn->pending_notifications);
}
