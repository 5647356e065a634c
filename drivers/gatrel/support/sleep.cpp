// A plain wait of the calling thread (see sleep.h).

#include "support/sleep.h"

#include "km/dispatcher.h"
#include "km/irql.h"
#include "km/status.h"

NTSTATUS SleepMilliseconds(UINT32 milliseconds) {
  // A wait with a timeout may only be made below DISPATCH_LEVEL.
  if (KeGetCurrentIrql() > APC_LEVEL) return STATUS_INVALID_LEVEL;
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  LARGE_INTEGER timeout;
  // A negative timeout is relative, in 100-nanosecond units: 1 ms is 10000 of them.
  timeout.QuadPart = -static_cast<LONGLONG>(milliseconds) * 10000;
  NTSTATUS status = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
  // The event is never set, so the timeout is the normal end. Any other status is passed on.
  return status == STATUS_TIMEOUT ? STATUS_SUCCESS : status;
}
