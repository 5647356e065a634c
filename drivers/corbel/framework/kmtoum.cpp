// The send routine of kernel-to-user messages: each message takes component 1's user-control
// routine and a use of the component, and gives the use back right after, so that Quillon can
// unregister between two messages. No lock of Corbel is held while component 1 runs.
//
// Kernel mode, PASSIVE_LEVEL, on the sender's thread; any number of senders at once.

#include "common/log.h"
#include "corbel/components.h"
#include "framework/kmtoum_send.h"
#include "km/rtl.h"
#include "km/status.h"

NTSTATUS KmToUmGetClientResponse(const KmToUmMessageHeader* message, PVOID response) {
  ComponentObject* component = nullptr;
  ComponentUserControlFn routine = nullptr;
  NTSTATUS status = Component_Singleton_Get_User_Control(COMPONENT_KMTOUM_SERVER, &component, &routine);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("Component_Singleton_Get_User_Control", status);
    return status;
  }
  KmToUmSendPair pair = {message, response};
  KmToUmRequest request = {};
  request.kind = KMTOUM_REQUEST_SEND;
  request.send = &pair;
  status = routine(nullptr, &request);
  Component_Unlock(&component);
  return status;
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
