// The incoming stream's resume. Injections that leave pause_threshold bytes of incoming data with
// the platform pause the stream: the next incoming classification defers it and preallocates the
// continue item (AllocateContinueStreamWorkItem). The completion that drains the queue to
// resume_threshold schedules that item, which continues the stream on
// tpConnectionIncomingStreamActions; the classification the platform then makes sets the state
// back to ACTIVE.
//
// Kernel mode: scheduling up to DISPATCH_LEVEL; the item runs at PASSIVE_LEVEL on the pool.

#include "common/log.h"
#include "connections/connection_internal.h"
#include "km/irql.h"
#include "km/status.h"
#include "wfp/stream.h"

// One thread per active processor, each bound to its processor.
SystemThreadPool tpConnectionIncomingStreamActions{
    .thread_count = -1, .name = "tpConnectionIncomingStreamActions", .per_cpu_affinity = 1};
GVI_THREAD_POOL("tpConnectionIncomingStreamActions", tpConnectionIncomingStreamActions);

namespace {

// The item's clean-up: the reference its scheduling put into the context.
VOID release_continue_context(PVOID context) {
  auto* continue_context = static_cast<ContinueStreamCtx*>(context);
  ConnObj* connection = continue_context->connection;
  continue_context->connection = nullptr;
  obj_release(connection);
}

}  // namespace

NTSTATUS AllocateContinueStreamWorkItem(ULONG stream_flags, ThreadPoolWorkItem** item) {
  ThreadPoolWorkItem* created = nullptr;
  NTSTATUS status = AllocateThreadPoolWorkItemWithContext(ContinueIncomingStreamWorkItem, release_continue_context, 0,
                                                          sizeof(ContinueStreamCtx), &created);
  if (!NT_SUCCESS(status)) return status;
  auto* context = static_cast<ContinueStreamCtx*>(created->context);
  context->connection = nullptr;
  context->stream_flags = stream_flags;
  const ULONG processor = KeGetCurrentProcessorNumber();
  const ULONG64 own_processor = processor < 64 ? ULONG64{1} << processor : 0;
  created->affinity = (tpConnectionIncomingStreamActions.affinity_union & own_processor) != 0 ? own_processor
                                                                                              : kAnyProcessor;
  *item = created;
  return STATUS_SUCCESS;
}

VOID ScheduleStreamContinue(ConnObj* connection, ThreadPoolWorkItem* item) {
  LOG_DBG("Scheduling stream continue workitem (ConnObj: %#p; WorkItem: %#p)", static_cast<PVOID>(connection),
          static_cast<PVOID>(item));
  auto* context = static_cast<ContinueStreamCtx*>(item->context);
  obj_addref(connection);
  ConnObj* previous = context->connection;
  context->connection = connection;
  obj_release(previous);
  NTSTATUS status = ScheduleThreadPoolWorkItem(&tpConnectionIncomingStreamActions, item, IO_NO_INCREMENT);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("ScheduleThreadPoolWorkItem", status);
  } else {
    LOG_DBG("Scheduled stream continue workitem (ConnObj: %#p; WorkItem: %#p)", static_cast<PVOID>(connection),
            static_cast<PVOID>(item));
  }
  obj_release(item);
}

VOID ContinueIncomingStreamWorkItem(PVOID context) {
  auto* continue_context = static_cast<ContinueStreamCtx*>(context);
  ConnObj* connection = continue_context->connection;
  LOG_DBG("[SW] Switching incoming stream for connection %#p to ACTIVE state", static_cast<PVOID>(connection));
  if (connection == nullptr) {
    LOG_ERR("Invalid connection object");
    return;
  }
  NTSTATUS status = STATUS_SUCCESS;
  recursive_spinlock_acquire(&connection->lock);
  const ULONG state = connection->incoming_state;
  if (state == INCOMING_STREAM_SWITCHING_TO_ACTIVE) {
    // Under the lock: the classification the continue may run at once (on this thread) reads the
    // state under it too, and the lock is re-entrant.
    const ConnFlowContext* flow = &connection->flow_contexts[kConnStreamInspectionSlot];
    status = FwpsStreamContinue0(flow->flow_id, flow->callout_id, flow->layer_id, continue_context->stream_flags);
  }
  recursive_spinlock_release(&connection->lock);
  if (!NT_SUCCESS(status)) LOG_FAILED("FwpsStreamContinue0", status);
  LOG_DBG("[SW] Completed switching incoming stream for connection %#p to ACTIVE state (Previous state = %d)",
          static_cast<PVOID>(connection), static_cast<LONG>(state));
}
