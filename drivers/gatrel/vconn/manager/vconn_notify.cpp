// The notices of a vconn's start: the new-connection step that VconnCreateConnection runs (the
// creation check, then the new notice and, for a vconn created established, the established one)
// and the established step. Each counted notice raises the vconn's pending-notification count
// before it is sent; VconnNotificationDone lowers it once the notice is over.
//
// Kernel mode, up to DISPATCH_LEVEL.

#include "common/log.h"
#include "km/interlocked.h"
#include "km/status.h"
#include "vconn_check_support.h"

namespace {

// "[New incoming connection notification ...]" and its kin, by the vconn's direction.
VOID LogNotice(const VconnObj* vconn, const char* incoming, const char* outgoing) {
  VconnLogNotification(vconn->direction == kVconnInbound ? incoming : outgoing, vconn);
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
  LogNotice(vconn, "New incoming connection", "New outgoing connection");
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
    LogNotice(vconn, "Connected incoming connection", "Connected outgoing connection");
    SendCounted(kVconnNoticeEstablished, vconn, kVconnWaitNormal, nullptr, nullptr);
  }
  VconnRelease(&vconn);
}

VOID VconnNotificationDone(VconnObj* vconn) {
  VconnStampActivity(vconn);
  InterlockedDecrement(&vconn->pending_notifications);
}
