// The send routine of kernel-to-user messages and the subscriber question: each request takes
// component 1's user-control routine and a use of the component, and gives the use back right
// after, so that Quillon can unregister between two messages. No lock of Corbel is held while component 1 runs.
//
// Kernel mode, PASSIVE_LEVEL, on the sender's thread; any number of senders at once.

#include "common/log.h"
#include "corbel/components.h"
#include "framework/kmtoum_send.h"
#include "km/rtl.h"
#include "km/status.h"

namespace {

// Takes component 1's routine with a use, hands it the code-0 request and gives the use back.
// *answered tells whether the status is component 1's (false: it could not be taken, logged here).
NTSTATUS request_component1(KmToUmRequest* request, bool* answered) {
  *answered = false;
  ComponentObject* component = nullptr;
  ComponentUserControlFn routine = nullptr;
  NTSTATUS status = Component_Singleton_Get_User_Control(COMPONENT_KMTOUM_SERVER, &component, &routine);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("Component_Singleton_Get_User_Control", status);
    return status;
  }
  status = routine(nullptr, request);
  *answered = true;
  Component_Unlock(&component);
  return status;
}

}  // namespace

NTSTATUS KmToUmGetClientResponse(const KmToUmMessageHeader* message, PVOID response) {
  KmToUmSendPair pair = {message, response};
  KmToUmRequest request = {};
  request.kind = KMTOUM_REQUEST_SEND;
  request.send = &pair;
  bool answered;
  return request_component1(&request, &answered);
}

NTSTATUS KmToUmGetValidatedClientResponse(const KmToUmMessageHeader* message, PVOID response, ULONG response_size) {
  // The size field is unaligned in general: responses are serialized records.
  RtlCopyMemory(response, &response_size, sizeof response_size);
  NTSTATUS status = KmToUmGetClientResponse(message, response);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("KmToUmGetClientResponse", status);
    return status;
  }
  ULONG answered_size;
  RtlCopyMemory(&answered_size, response, sizeof answered_size);
  if (answered_size != response_size) {
    status = STATUS_UNSUCCESSFUL;
    LOG_FAILED("KmToUmGetClientResponse result validation", status);
    return status;
  }
  LOG_DBG("KmToUmGetClientResponse result validation succeeded (0x%08X)", static_cast<ULONG>(status));
  return status;
}

NTSTATUS KmToUmIsSubscribed(ULONG message_type, BOOLEAN* subscribed) {
  *subscribed = FALSE;
  KmToUmRequest request = {};
  request.kind = KMTOUM_REQUEST_SUBSCRIBER_QUERY;
  request.query.message_type = message_type;
  bool answered;
  const NTSTATUS status = request_component1(&request, &answered);
  if (!NT_SUCCESS(status)) {
    if (answered) LOG_FAILED("KmToUmGetClientResponse", status);
    return status;
  }
  *subscribed = request.query.subscribed != 0 ? TRUE : FALSE;
  return status;
}
