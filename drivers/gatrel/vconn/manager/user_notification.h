// The notices the manager sends to the product's user-mode client through component 1: the
// message (`VconnUserNotification`), the answer a new connection may ask for, and the
// notification object (`VconnNotifyRequest`) that carries one notice from SendUserNotification
// through the work item of stpUserNotify to the evaluation of its answer.
//
// A notification object lives until the last of the sender, the work item and its clean-up lets it
// go; its destruction cancels a waiter component 1 still keeps, gives component 1 back and runs
// the done routine. Each answer is evaluated once: by the sender that waits for it, else by
// WaitForVconnAsyncNotifyResult, else by the work item's clean-up; a refusal found after the
// sender returned disconnects the connection.
//
// Kernel mode: see each routine.
#pragma once

#include <cstddef>
#include <cstring>

#include "common/thread_pool.h"
#include "corbel/auth_rules.h"
#include "corbel/components.h"
#include "corbel/kmtoum.h"
#include "corbel/net_addr.h"
#include "corbel/vconn_helper.h"
#include "gatrel/vconn_notices.h"
#include "km/status.h"
#include "km/types.h"
#include "vconn/manager/vconn_obj.h"

// What a new connection's answer, or a missing authentication, gives VconnCreateConnection and
// WaitForVconnAsyncNotifyResult: the connection is refused.
constexpr NTSTATUS STATUS_VCONN_REFUSED = NTSTATUS_VALUE(0xC000020D);

// The authentication rules' answer for an outbound connection, with the addresses they were asked
// about (the vconn's, carrying its protocol).
struct VconnAuthRecord {
  NetAddr local;
  NetAddr remote;
  UCHAR required;
  ULONG flags;
  AuthParameterBlock blocks[2];
};

// A reference-counted object of the class whose blocks carry the pool tag "tcun".
struct VconnNotifyRequest {
  VconnObj* vconn;  // referenced; attached only with a done routine
  VconnNotifyDoneRoutine done;
  UCHAR queued;           // handed to stpUserNotify
  UCHAR removal;          // kVconnNoticeRemoved: never waited for
  volatile LONG claimed;  // the answer was taken for evaluation
  KmToUmTransportBlock transport;
  ComponentObject* component;  // component 1, held from the send to the destruction
  ComponentUserControlFn user_control;
  VconnUserNotification message;
  VconnUserNotificationReply reply;
  VconnAuthRecord auth;
};

// The number component 1 gave the message (0 until it was sent).
inline ULONG64 VconnMessageNumber(const VconnNotifyRequest* request) {
  ULONG64 number = 0;
  std::memcpy(&number, request->message.header.zero, sizeof(number));
  return number;
}

// The pool of the notification work items (6 threads, any processor).
extern SystemThreadPool stpUserNotify;

// Sends the message through component 1 (request code 1), keeping component 1 until the object
// goes. PASSIVE_LEVEL: the work routine, and the sender itself on a system thread.
VOID VconnSendNotifyRequest(VconnNotifyRequest* request);

// Waits, alertable, at most `timeout_ms` for the answer component 1 keeps a waiter for:
// STATUS_SUCCESS once it arrived, the wait's status otherwise (STATUS_TIMEOUT), and
// STATUS_INVALID_PARAMETER when no waiter was kept. PASSIVE_LEVEL.
NTSTATUS KmToUmWaitMessageResult(KmToUmTransportBlock* transport, ULONG timeout_ms);

// The user-mode reply time-out of the options, in milliseconds.
ULONG VconnReplyTimeoutMs();

// The answer's verdict: STATUS_SUCCESS or STATUS_VCONN_REFUSED. Adds kVconnNotifyFinished to
// *notify_status unless a waiter was kept and no answer arrived. Only kVconnNoticeNew and
// kVconnNoticeNewWithReply are evaluated; others give 0. Up to DISPATCH_LEVEL.
NTSTATUS VconnNotifyRequestEvaluate(VconnNotifyRequest* request, ULONG* notify_status);

// Takes the answer for evaluation: TRUE for the first caller only.
BOOLEAN VconnClaimAnswer(VconnNotifyRequest* request);

// Disconnects the request's connection through its control (operation 2), for a refusal found
// after the sender returned.
VOID VconnApplyRefusal(VconnNotifyRequest* request);

// The work item's routines: send, and on its destruction evaluate an answer no one else took.
VOID VconnNotifyWorkRoutine(PVOID context);
VOID VconnNotifyWorkCleanup(PVOID context);

// A new notification object (count 1), its transport block zeroed and its event initialised.
NTSTATUS VconnCreateNotifyRequest(VconnNotifyRequest** request);

// Whether the authentication rules make authentication mandatory for an outbound TCP or UDP
// connection: fills request->auth, and the message's authentication fields when they do.
NTSTATUS CheckAuthRequired(VconnNotifyRequest* request, const VconnObj* vconn);
