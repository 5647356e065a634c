// SendUserNotification: builds a notice of a vconn and sends it through component 1, in the calling
// thread when it is a system thread at PASSIVE_LEVEL with nothing of the vconn's pending before
// it, else through a work item of stpUserNotify, which a thread that may block waits for.
//
// Kernel mode, up to DISPATCH_LEVEL; above PASSIVE_LEVEL notices are always queued.

#include "user_notification.h"

#include "common/log.h"
#include "common/objects.h"
#include "km/interlocked.h"
#include "km/irql.h"
#include "km/process.h"
#include "km/status.h"
#include "km/thread.h"
#include "vconn_check_support.h"

namespace {

constexpr LONGLONG kWorkItemWaitRound = -2'000'000;  // 200 ms, relative

// The notices a caller may ask for; kVconnNoticeNew comes only from kVconnNoticeNewWithReply.
bool IsRequestableCode(ULONG code) {
  return code == kVconnNoticeNewWithReply || code == kVconnNoticeEstablished || code == kVconnNoticeClosed ||
         code == kVconnNoticeRemoved;
}

VOID FillMessage(VconnNotifyRequest* request, ULONG code, const VconnObj* vconn) {
  VconnUserNotification& message = request->message;
  const bool asks = code == kVconnNoticeNewWithReply;
  message.header.size = asks ? kVconnNoticeWithReplyBytes : kVconnNoticeBytes;
  message.header.type = code;
  message.protocol = vconn->protocol;
  message.kind = vconn->kind;
  message.direction = vconn->direction;
  message.local = vconn->local;
  message.remote = vconn->remote;
  message.client = vconn->client;
  message.serial = vconn->serial;
  request->transport.message = &message.header;
  if (asks) {
    request->reply.size = sizeof(VconnUserNotificationReply);
    request->transport.reply = &request->reply;
  }
  request->removal = code == kVconnNoticeRemoved ? 1 : 0;
}

// Without a reply wanted, the new-connection notice goes as kVconnNoticeNew.
VOID DetachReply(VconnNotifyRequest* request) {
  request->transport.reply = nullptr;
  request->message.header.size = kVconnNoticeBytes;
  request->message.header.type = kVconnNoticeNew;
}

VOID ReportLearning(const VconnNotifyRequest* request, const VconnObj* vconn) {
  const ULONG code = request->message.header.type;
  UCHAR flags = kLearningResultNotified;
  if (code == kVconnNoticeEstablished) {
    flags |= kLearningResultEstablished;
  } else if (code != kVconnNoticeNew && code != kVconnNoticeNewWithReply) {
    return;
  }
  VconnReportLearningMode(vconn->direction, &vconn->local, &vconn->remote, &vconn->client, vconn->token_id, flags);
}

// The reply wait and the evaluation of the sender that waits for the answer.
NTSTATUS AwaitAnswer(VconnNotifyRequest* request, ULONG* notify_status) {
  if (request->message.wait != 0 && request->transport.reply_registered != 0) {
    const NTSTATUS status = KmToUmWaitMessageResult(&request->transport, VconnReplyTimeoutMs());
    if (status != STATUS_SUCCESS) LOG_ERR("KmToUmWaitMessageResult error 0x%X", static_cast<ULONG>(status));
  }
  if (!VconnClaimAnswer(request)) return STATUS_SUCCESS;
  return VconnNotifyRequestEvaluate(request, notify_status);
}

// Waits for the work item in rounds of 200 ms until it is done or this thread terminates: whether
// it is done.
bool AwaitWorkItem(ThreadPoolWorkItem* item) {
  LARGE_INTEGER round = {.QuadPart = kWorkItemWaitRound};
  NTSTATUS status;
  bool terminating = false;
  do {
    status = KeWaitForSingleObject(&item->done_event, Executive, KernelMode, TRUE, &round);
    terminating = PsIsThreadTerminating(PsGetCurrentThread()) != FALSE;
  } while (status == STATUS_TIMEOUT && !terminating);
  if (status != STATUS_SUCCESS) {
    LOG_ERR("KeWaitForSingleObject error 0x%X%s", static_cast<ULONG>(status),
            terminating ? "; Reason: thread is terminating" : "");
  }
  return IsThreadPoolWorkItemCompleted(item) != FALSE;
}

// Hands the request to stpUserNotify; the item keeps a reference on the request until its
// clean-up.
NTSTATUS QueueRequest(VconnNotifyRequest* request, ULONG64 serial, ThreadPoolWorkItem** item) {
  obj_addref(request);
  NTSTATUS status = AllocateThreadPoolWorkItem(VconnNotifyWorkRoutine, request, VconnNotifyWorkCleanup, serial, item);
  if (!NT_SUCCESS(status)) {
    obj_release(request);
    return status;
  }
  request->queued = 1;
  if (request->vconn != nullptr) InterlockedIncrement(&request->vconn->queued_work_items);
  status = ScheduleThreadPoolWorkItem(&stpUserNotify, *item, 0);
  if (!NT_SUCCESS(status)) {
    request->queued = 0;
    if (request->vconn != nullptr) InterlockedDecrement(&request->vconn->queued_work_items);
    obj_release(*item);
    *item = nullptr;
  }
  return status;
}

NTSTATUS Dispatch(VconnNotifyRequest* request, const VconnObj* vconn, ULONG* notify_status,
                  ThreadPoolWorkItem** async_item) {
  const bool passive = KeGetCurrentIrql() == PASSIVE_LEVEL;
  const bool system_thread = PsIsSystemThread(PsGetCurrentThread()) != FALSE;
  const bool must_queue =
      !passive || ReadAcquire(&vconn->pending_notifications) >= 2 || ReadAcquire(&vconn->queued_work_items) > 0;
  const bool may_block = passive && !system_thread;
  const bool removal = request->removal != 0;

  if (!must_queue && !may_block && !removal) {
    request->message.wait = 1;
    VconnSendNotifyRequest(request);
    // Reported as a work item waited for and finished (0x12).
    *notify_status |= kVconnNotifyFinished | kVconnNotifyWaited;
    return AwaitAnswer(request, notify_status);
  }

  const bool waits = may_block && !removal;
  if (waits) request->message.wait = 1;
  ThreadPoolWorkItem* item = nullptr;
  NTSTATUS status = QueueRequest(request, vconn->serial, &item);
  if (!NT_SUCCESS(status)) return status;
  if (waits) {
    *notify_status |= kVconnNotifyWaited;
    // A thread that stops waiting leaves the answer to the work item's clean-up.
    if (AwaitWorkItem(item)) {
      *notify_status |= kVconnNotifyFinished;
      status = AwaitAnswer(request, notify_status);
    }
  } else {
    *notify_status |= kVconnNotifyQueued;
    if (request->transport.reply == nullptr) {
      *notify_status |= kVconnNotifyFinished;  // nothing to wait for (0x14)
    } else if (async_item != nullptr) {
      obj_addref(item);
      *async_item = item;
    }
  }
  obj_release(item);
  return status;
}

}  // namespace

SystemThreadPool stpUserNotify{.thread_count = 6, .name = "stpUserNotify"};
GVI_THREAD_POOL("stpUserNotify", stpUserNotify);

NTSTATUS CheckAuthRequired(VconnNotifyRequest* request, const VconnObj* vconn) {
  if (vconn->direction != kVconnOutbound || (vconn->protocol != kIpProtocolTcp && vconn->protocol != kIpProtocolUdp)) {
    return STATUS_SUCCESS;
  }
  VconnAuthRecord& auth = request->auth;
  auth.local = vconn->local;
  auth.remote = vconn->remote;
  auth.local.protocol = vconn->protocol;
  auth.remote.protocol = vconn->protocol;
  const NTSTATUS status = Config_AuthRule_Is_Auth_Required(u"NDIS_Auth", nullptr, &auth.remote, &auth.local, 0,
                                                           AUTH_RULE_STRICT_SECOND_ADDRESS, &auth.required, &auth.flags,
                                                           &auth.blocks[0], &auth.blocks[1]);
  if (!NT_SUCCESS(status) || auth.required == 0) return status;
  VconnUserNotification& message = request->message;
  message.auth_required = 1;
  message.auth_blocks[0] = auth.blocks[0];
  message.auth_blocks[1] = auth.blocks[1];
  message.auth_flags = auth.flags;
  return STATUS_SUCCESS;
}

NTSTATUS SendUserNotification(ULONG code, VconnObj* vconn, VconnNotifyDoneRoutine done, ULONG wait_mode,
                              ULONG* notify_status, ThreadPoolWorkItem** async_item) {
  if (async_item != nullptr) *async_item = nullptr;
  ULONG status_word = 0;
  VconnNotifyRequest* request = nullptr;
  NTSTATUS status = STATUS_SUCCESS;
  if (!IsRequestableCode(code)) {
    status = STATUS_NOT_IMPLEMENTED;
  } else if (vconn == nullptr) {
    status = STATUS_INVALID_PARAMETER;
  } else {
    status = VconnCreateNotifyRequest(&request);
  }
  if (!NT_SUCCESS(status)) {
    // The object never took the done routine: the count it stands for is lowered here.
    if (done != nullptr && vconn != nullptr) done(vconn);
    if (notify_status != nullptr) *notify_status = status_word;
    return status;
  }
  if (done != nullptr) {
    obj_addref(vconn);
    request->vconn = vconn;
    request->done = done;
  }

  FillMessage(request, code, vconn);
  if (code == kVconnNoticeNewWithReply) {
    status = CheckAuthRequired(request, vconn);
    if (!NT_SUCCESS(status)) LOG_FAILED("CheckAuthRequired", status);
    if (NT_SUCCESS(status) && (wait_mode == 0 || (wait_mode == kVconnWaitNormal && request->auth.required == 0))) {
      DetachReply(request);
    }
  }
  if (NT_SUCCESS(status)) {
    if (VconnLearningModeOn()) ReportLearning(request, vconn);
    if (request->transport.reply != nullptr) status_word |= kVconnNotifyReplyAsked;
    status = Dispatch(request, vconn, &status_word, async_item);
  }

  // The number is this thread's to read once the send is known to be over.
  const bool sent = (status_word & kVconnNotifyFinished) != 0 && (status_word & kVconnNotifyQueued) == 0;
  LOG_DBG("SendUserNotification for message %I64u finished with status: %#x", sent ? VconnMessageNumber(request) : 0,
          static_cast<ULONG>(status));
  if (notify_status != nullptr) *notify_status = status_word;
  obj_release(request);
  return status;
}
