// The notification object: its class, the send through component 1, the waits for the answer, the
// evaluation of the answer and the work item's routines.
//
// Kernel mode: the send and the waits at PASSIVE_LEVEL, the rest up to DISPATCH_LEVEL.

#include "common/log.h"
#include "common/memory.h"
#include "common/objects.h"
#include "corbel/audit.h"
#include "corbel/options.h"
#include "km/interlocked.h"
#include "km/status.h"
#include "user_notification.h"
#include "vconn_check_support.h"

namespace {

// The look-up mode that asks whether an authenticated association exists for the pair.
constexpr ULONG kAssociationModeEstablished = 5;
// The event number given to Audit_Access when an outbound connection that needs an association has
// none. The rule bit checked is AUTH_RULE_MANDATORY in the message's auth_flags.
constexpr ULONG kAuditEventAuthMissing = 3;
constexpr ULONG kAuthRuleAsksForAssociation = AUTH_RULE_MANDATORY;

// Each block holds the object header followed by the request. It comes from nonpaged pool because
// requests are created and released up to DISPATCH_LEVEL.
FixedAlloc notify_request_blocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(VconnNotifyRequest), km::pool_tag("tcun"),
                                    kFixedAllocZero};

// An OR with 0 leaves waiter_active unchanged and serves only as an atomic read.
BOOLEAN WaiterActive(VconnNotifyRequest* request) { return InterlockedOr8(&request->transport.waiter_active, 0) != 0; }

NTSTATUS NotifyRequestInit(PVOID body) {
  auto* request = static_cast<VconnNotifyRequest*>(body);
  KeInitializeEvent(&request->transport.reply_event, NotificationEvent, FALSE);
  return STATUS_SUCCESS;
}

// Runs when the last reference goes. A waiter still registered is cancelled through the same user
// control before the component is unlocked. The done routine then runs before VconnRelease,
// because it still uses the vconn. vconn is set only when SendUserNotification was given a done
// routine, so the two run together or not at all.
VOID NotifyRequestDestroy(PVOID body) {
  auto* request = static_cast<VconnNotifyRequest*>(body);
  if (request->user_control != nullptr && WaiterActive(request)) {
    LOG_DBG("Removing active response waiter for message %I64u", VconnMessageNumber(request));
    request->user_control(KmToUmRequestCodeArgument(KMTOUM_CODE_CANCEL_WAITER), &request->transport);
  }
  Component_Unlock(&request->component);
  if (request->vconn == nullptr) return;
  if (request->done != nullptr) request->done(request->vconn);
  VconnRelease(&request->vconn);
}

const ObjClass kNotifyRequestClass = {kObjClassSignature, NotifyRequestInit,      NotifyRequestDestroy,
                                      obj_free_fixed,     &notify_request_blocks, nullptr};

// An outbound connection whose authentication rule asks for an established association is refused
// without one, and the refusal audited.
NTSTATUS CheckAuthEstablished(VconnNotifyRequest* request) {
  const VconnUserNotification& message = request->message;
  if (message.direction != kVconnOutbound || message.auth_required == 0 ||
      (message.auth_flags & kAuthRuleAsksForAssociation) == 0) {
    return STATUS_SUCCESS;
  }
  ULONG result = kSaLookupNone;
  SecurityAssociation* association = nullptr;
  const NTSTATUS status = Config_Association_LookupByAddresses(
      kAssociationModeEstablished, 0, &request->auth.local, &request->auth.remote, 0, nullptr, &result, &association);
  const bool found = NT_SUCCESS(status) && association != nullptr && (result & kSaLookupFound) != 0;
  VconnReleaseAssociation(&association);
  if (found) {
    LOG_INFO("Authenticated connection allowed");
    return STATUS_SUCCESS;
  }
  LOG_ERR("Auth mandatory, but association has not been created");
  const ConnClientInfo client = message.client;
  const SessionIdentity session = client.session;
  // The client's session identity is passed as the audit's optional data, as raw bytes of its own
  // size.
  const AuditOptionalData data = {reinterpret_cast<const WCHAR*>(&session), sizeof(session), nullptr, 0};
  const NTSTATUS audited = Audit_Access(kVconnAuditService, nullptr, 0, &request->auth.local, &request->auth.remote,
                                        nullptr, 0, kAuditEventAuthMissing, &data);
  if (!NT_SUCCESS(audited)) LOG_FAILED("Audit_Access", audited);
  return STATUS_VCONN_REFUSED;
}

}  // namespace

GVI_FIXED_ALLOC("tcun", notify_request_blocks);

// obj_create runs NotifyRequestInit; the caller holds the one reference and gives it back with
// obj_release.
NTSTATUS VconnCreateNotifyRequest(VconnNotifyRequest** request) {
  return obj_create(&kNotifyRequestClass, reinterpret_cast<PVOID*>(request));
}

ULONG VconnReplyTimeoutMs() { return GetFastOptionsTablePtr()->UserModeAnswerTimeoutMs; }

// If the user control cannot be had, the notice is not sent. A STATUS_END_OF_FILE result from the
// send is not logged as a failure.
VOID VconnSendNotifyRequest(VconnNotifyRequest* request) {
  NTSTATUS status =
      Component_Singleton_Get_User_Control(COMPONENT_KMTOUM_SERVER, &request->component, &request->user_control);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("Component_Singleton_Get_User_Control", status);
    return;
  }
  status = request->user_control(KmToUmRequestCodeArgument(KMTOUM_CODE_SEND_ASYNC), &request->transport);
  if (!NT_SUCCESS(status) && status != STATUS_END_OF_FILE) LOG_FAILED("KmToUmGetClientResponseAsync", status);
}

NTSTATUS KmToUmWaitMessageResult(KmToUmTransportBlock* transport, ULONG timeout_ms) {
  if (transport->reply_registered == 0) return STATUS_INVALID_PARAMETER;
  // A negative value means relative time in 100 ns units: 500 ms becomes -5,000,000. The wait is
  // alertable, so any result other than STATUS_SUCCESS, including a timeout, is logged and handed
  // back.
  LARGE_INTEGER timeout = {.QuadPart = -static_cast<LONGLONG>(timeout_ms) * 10000};
  const NTSTATUS status = KeWaitForSingleObject(&transport->reply_event, Executive, KernelMode, TRUE, &timeout);
  if (status != STATUS_SUCCESS) LOG_ERR("Message response wait result: 0x%08X", static_cast<ULONG>(status));
  return status;
}

// Only the first caller sees 0. The sending thread, the asynchronous waiter and the work item's
// clean-up race for the answer, so it is evaluated and acted on once.
BOOLEAN VconnClaimAnswer(VconnNotifyRequest* request) { return InterlockedExchange(&request->claimed, 1) == 0; }

NTSTATUS VconnNotifyRequestEvaluate(VconnNotifyRequest* request, ULONG* notify_status) {
  const bool registered = request->transport.reply_registered != 0;
  const bool arrived = ReadAcquire(&request->transport.reply_arrived) != 0;
  // Finished means there is nothing left to wait for: no reply was registered, or the reply has
  // arrived.
  if (!registered || arrived) *notify_status |= kVconnNotifyFinished;
  const ULONG code = request->message.header.type;
  if (code != kVconnNoticeNew && code != kVconnNoticeNewWithReply) return STATUS_SUCCESS;

  // Only the new-connection notices carry a decision. An arrived, successful reply may drop the
  // connection or let it through without the authentication check. A missing, late or failed reply
  // falls through to CheckAuthEstablished.
  if (arrived && NT_SUCCESS(request->transport.reply_status)) {
    if (request->reply.drop != 0) {
      LOG_WARN("Connection drop requested");
      return STATUS_VCONN_REFUSED;
    }
    if (request->reply.allow_without_auth != 0) return STATUS_SUCCESS;
  }
  const NTSTATUS status = CheckAuthEstablished(request);
  if (!NT_SUCCESS(status)) LOG_FAILED("CheckAuthEstablished", status);
  return status;
}

VOID VconnApplyRefusal(VconnNotifyRequest* request) {
  VConnControl* control = nullptr;
  // There is nothing to disconnect without a vconn or once its control is detached. The reference
  // that VconnObjGetVConnControl adds is released after the disconnect.
  if (request->vconn == nullptr || !NT_SUCCESS(VconnObjGetVConnControl(request->vconn, &control))) return;
  const NTSTATUS status = control->ops->disconnect(control);
  if (!NT_SUCCESS(status)) LOG_FAILED("VConnControlDisconnect", status);
  control->ops->release(control);
}

// The worker only sends; the answer is taken by whoever waits or by the clean-up.
VOID VconnNotifyWorkRoutine(PVOID context) { VconnSendNotifyRequest(static_cast<VconnNotifyRequest*>(context)); }

VOID VconnNotifyWorkCleanup(PVOID context) {
  auto* request = static_cast<VconnNotifyRequest*>(context);
  // queued is set only after QueueRequest has allocated the item, so this decrement matches its
  // increment. If no waiter claimed the answer, the clean-up evaluates it and disconnects on a
  // refusal. The final release drops QueueRequest's reference.
  if (request->queued) {
    if (request->vconn != nullptr) InterlockedDecrement(&request->vconn->queued_work_items);
    if (VconnClaimAnswer(request)) {
      ULONG notify_status = 0;
      const NTSTATUS status = VconnNotifyRequestEvaluate(request, &notify_status);
      if (!NT_SUCCESS(status)) {
        LOG_FAILED("VconnNotifyRequestEvaluate", status);
        VconnApplyRefusal(request);
      }
    }
  }
  obj_release(request);
}

// Waits up to the reply timeout for the work item, then up to another timeout for the reply, so a
// caller may wait twice the configured value. If the item is still running, the routine returns
// without claiming and leaves the answer to the clean-up.
VOID WaitForVconnAsyncNotifyResult(ThreadPoolWorkItem* async_item) {
  if (async_item == nullptr) return;
  auto* request = static_cast<VconnNotifyRequest*>(async_item->context);
  const ULONG timeout_ms = VconnReplyTimeoutMs();
  if (!IsThreadPoolWorkItemCompleted(async_item)) {
    LARGE_INTEGER timeout = {.QuadPart = -static_cast<LONGLONG>(timeout_ms) * 10000};
    const NTSTATUS status = KeWaitForSingleObject(&async_item->done_event, Executive, KernelMode, TRUE, &timeout);
    if (status != STATUS_SUCCESS) {
      LOG_ERR("Message response wait result: 0x%08X", static_cast<ULONG>(status));
      if (!NT_SUCCESS(status)) LOG_FAILED("WaitForVconnAsyncNotifyResult", status);
    }
  }
  if (!IsThreadPoolWorkItemCompleted(async_item)) {
    LOG_ERR("Workitem %#p is still not completed", static_cast<PVOID>(async_item));
    return;
  }
  if (request->transport.reply_registered != 0 && ReadAcquire(&request->transport.reply_arrived) == 0) {
    const NTSTATUS status = KmToUmWaitMessageResult(&request->transport, timeout_ms);
    if (status != STATUS_SUCCESS) {
      LOG_ERR("KmToUmWaitMessageResult error 0x%X", static_cast<ULONG>(status));
      LOG_FAILED("WaitForVconnAsyncNotifyResult", NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status);
    }
  }
  // If the clean-up has already claimed the answer, nothing is left to do.
  if (!VconnClaimAnswer(request)) return;
  ULONG notify_status = 0;
  if (!NT_SUCCESS(VconnNotifyRequestEvaluate(request, &notify_status))) VconnApplyRefusal(request);
}
