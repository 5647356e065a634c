// The connecting thread's wait for its held connect (see wait_classify.h).

#include "wait_classify.h"

#include "common/auto_init.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/objects.h"
#include "km/dispatcher.h"
#include "km/status.h"
#include "km/thread.h"
#include "support/apc_utils.h"

namespace {

// The wait step is 300 ms counted in 100-nanosecond units; it is negated further down so that the
// kernel wait treats it as a relative timeout rather than an absolute time.
constexpr LONGLONG kWaitStep = 300 * 10000;  // 300 ms in 100-nanosecond units

static_assert(sizeof(WaitClassifyRecord) == 16);
FixedAlloc wait_records = {NonPagedPool, sizeof(WaitClassifyRecord), km::pool_tag("tWwc"), 0};

}  // namespace

GVI_FIXED_ALLOC("tWwc", wait_records);

// Takes over the caller's reference to `packet`. If no record can be allocated, that reference is
// released here. If queuing fails with any status other than STATUS_UNSUCCESSFUL, the record is
// freed here, which also drops the reference.
VOID WaitForClassifyInApc(ULONG64 endpoint_handle, ALEPendedPacket* packet) {
  auto* record = static_cast<WaitClassifyRecord*>(fixed_alloc(&wait_records));
  if (record == nullptr) {
    obj_release(packet);
    return;
  }
  record->endpoint_handle = endpoint_handle;
  record->packet = packet;
  const NTSTATUS status =
      APCUtils_Queue(KeGetCurrentThread(), WaitClassifyCompletedAPCRoutine, FreeWaitClassifyRecord, record);
  // STATUS_UNSUCCESSFUL: the APC object existed, and its clean-up has freed the record already.
  if (!NT_SUCCESS(status) && status != STATUS_UNSUCCESSFUL) FreeWaitClassifyRecord(record);
}

VOID WaitClassifyCompletedAPCRoutine(PVOID argument) {
  auto* record = static_cast<WaitClassifyRecord*>(argument);
  PKEVENT done = ALEPendedPacketDoneEvent(record->packet);
  LARGE_INTEGER step;
  step.QuadPart = -kWaitStep;
  ULONG waits = 0;
  NTSTATUS status;
  // Each step is an alertable wait. Only STATUS_TIMEOUT loops, so the event, an alert or an APC
  // ends the wait. For example, if the event is set after 700 ms, `waits` ends at 3.
  do {
    ++waits;
    status = KeWaitForSingleObject(done, Executive, KernelMode, TRUE, &step);
  } while (status == STATUS_TIMEOUT);
  LOG_DBG("WaitClassifyCompletedAPCRoutine waits %u times. Status: %#X", waits, static_cast<ULONG>(status));
}

// Must run exactly once per record, because it releases the packet reference the record took over.
VOID FreeWaitClassifyRecord(PVOID argument) {
  auto* record = static_cast<WaitClassifyRecord*>(argument);
  obj_release(record->packet);
  fixed_free(&wait_records, record);
}
