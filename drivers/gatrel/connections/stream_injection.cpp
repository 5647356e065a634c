// Stream injection: the bytes an inspector lets through go back into the connection's stream,
// through the stream-inspection callout's flow context. Unbuffered, each packet is injected when
// the inspector gives it; buffered (the driver setting UseWFPStreamBufferedInspectionCode), packets
// wait on the connection's inject_list until the next flush, which injects each group of equal
// stream flags as one chain.
//
// Every injected byte counts in the direction's queued_bytes until the platform hands its list
// back; the incoming direction starts its pause when the count reaches pause_threshold.
//
// Kernel mode, up to DISPATCH_LEVEL.

#include "common/log.h"
#include "common/obj_list.h"
#include "connections/connection_internal.h"
#include "km/interlocked.h"
#include "km/status.h"
#include "km/thread.h"
#include "settings/wfp_driver_settings.h"
#include "wfp/stream.h"

namespace {

LONG queued_bytes(ConnObj* connection, ULONG direction) {
  recursive_spinlock_acquire(&connection->lock);
  const LONG queued = connection->queued_bytes[direction];
  recursive_spinlock_release(&connection->lock);
  return queued;
}

// The platform hands each list of the chain back alone; the head holds one reference per list.
VOID OnStreamInjectComplete(PVOID context, NET_BUFFER_LIST* nbl, BOOLEAN) {
  auto* head = static_cast<InjectCtx*>(context);
  const BOOLEAN success = NT_SUCCESS(nbl->Status);
  for (InjectCtx* element = head; element != nullptr; element = element->next) {
    if (element->nbl == nbl) OnChainElementInjectionCompleted(head, element, success);
  }
  obj_release(head);
}

// The chain's connection is the caller's, who holds a reference to it, so the chain goes out under
// that reference rather than one taken through the elements' weak reference for the call. What
// that would find, it finds: a connection whose last reference went (its destruction under way,
// the weak reference emptied or about to be) has nothing injected.
NTSTATUS PacketInjectionWorkItemExecuteRoutine(ConnObj* connection, InjectCtx* head) {
  if (ReadNoFence(&obj_header(connection)->count) < 1) {
    head->status = STATUS_NOT_FOUND;
    return STATUS_NOT_FOUND;
  }
  const ULONG direction = StreamDirection(head->stream_flags);
  // The queue's size is only for the trace below: its lock is not taken without it.
  const LONG queued = LOG_ENABLED(LOG_LEVEL_DBG) ? queued_bytes(connection, direction) : 0;

  SIZE_T total = 0;
  LONG lists = 0;
  for (InjectCtx* element = head; element != nullptr; element = element->next) {
    LOG_DBG("Injecting %s packet %#p PktId(%u) (%Iu bytes). Current queue size: %d bytes (Connection: %p)",
            DirectionText(direction), static_cast<PVOID>(element->packet), element->packet->serial,
            static_cast<SIZE_T>(element->length), queued, static_cast<PVOID>(connection));
    total += element->length;
    NET_BUFFER_LIST_NEXT_NBL(element->nbl) = element->next != nullptr ? element->next->nbl : nullptr;
    obj_addref(head);
    ++lists;
  }

  const ConnFlowContext* flow = &connection->flow_contexts[head->slot];
  // Completions the platform makes inside the call, on this thread, account under this reference.
  head->injecting_connection = connection;
  WritePointerNoFence(&head->injecting_thread, KeGetCurrentThread());
  const NTSTATUS status =
      FwpsStreamInjectAsync0(gWfpStreamHandler.injection_handle, nullptr, 0, flow->flow_id, flow->callout_id,
                             flow->layer_id, head->stream_flags, head->nbl, total, OnStreamInjectComplete, head);
  WritePointerNoFence(&head->injecting_thread, nullptr);
  if (NT_SUCCESS(status)) {
    if (status != STATUS_SUCCESS) LOG_DBG("FwpsStreamInjectAsync status: %#x", static_cast<ULONG>(status));
  } else {
    LOG_FAILED("FwpsStreamInjectAsync", status);
    obj_release_n(head, lists);
  }
  head->status = status;
  return status;
}

struct GatherContext {
  ULONG stream_flags;
  InjectCtx* tail;
  ObjList* list;
};

// Under the list's lock: moves an item of the head's stream flags to the end of the head's chain,
// with a reference of the chain's own.
NTSTATUS gather_equal_flags(PVOID item, PVOID argument) {
  auto* gather = static_cast<GatherContext*>(argument);
  auto* context = static_cast<InjectCtx*>(item);
  if (context->stream_flags != gather->stream_flags) return STATUS_SUCCESS;
  obj_addref(context);
  RemoveObjListEntry(gather->list, context);
  gather->tail->next = context;
  gather->tail = context;
  return STATUS_SUCCESS;
}

// PrepareInjectCtx, logging its failure; *context stays null unless there is something to inject.
NTSTATUS prepare(ConnObj* connection, VconnAppPacketData* packet, InjectCtx** context) {
  NTSTATUS status = PrepareInjectCtx(connection, packet, context);
  if (!NT_SUCCESS(status)) LOG_FAILED("PrepareInjectCtx", status);
  return status;
}

}  // namespace

NTSTATUS WFPExecuteInject(ConnObj* connection, InjectCtx* head) {
  const ULONG direction = StreamDirection(head->stream_flags);
  recursive_spinlock_acquire(&connection->lock);
  for (InjectCtx* element = head; element != nullptr; element = element->next) {
    connection->queued_bytes[direction] += static_cast<LONG>(element->length);
  }
  const LONG queued = connection->queued_bytes[direction];
  if (direction == kConnIncoming && connection->incoming_state == INCOMING_STREAM_ACTIVE &&
      queued >= static_cast<LONG>(connection->pause_threshold)) {
    SetIncomingState(connection, INCOMING_STREAM_SWITCHING_TO_PAUSED);
    LOG_DBG("Switching %s stream for connection %#p to PAUSED state", DirectionText(direction),
            static_cast<PVOID>(connection));
  }
  recursive_spinlock_release(&connection->lock);

  for (InjectCtx* element = head; element != nullptr; element = element->next) {
    // Nothing reads the mark before the injection hands the element over.
    WriteUCharNoFence(reinterpret_cast<UCHAR volatile*>(&element->decrement_on_complete), 1);
    LOG_DBG("Preparing injection of %s packet %#p PktId(%u) (%Iu bytes). Current queue size: %d bytes (Connection: %p)",
            DirectionText(direction), static_cast<PVOID>(element->packet), element->packet->serial,
            static_cast<SIZE_T>(element->length), queued, static_cast<PVOID>(connection));
  }
  NTSTATUS status = PacketInjectionWorkItemExecuteRoutine(connection, head);
  if (!NT_SUCCESS(status)) LOG_FAILED("PacketInjectionWorkItemExecuteRoutine", status);
  return status;
}

NTSTATUS WFPInjectStreamDataNow(ConnObj* connection, VconnAppPacketData* packet) {
  InjectCtx* context = nullptr;
  NTSTATUS status = prepare(connection, packet, &context);
  if (context == nullptr) return status;
  status = WFPExecuteInject(connection, context);
  if (!NT_SUCCESS(status)) LOG_FAILED("WFPExecuteInject", status);
  // Completions that ran inside the call released only their own references.
  obj_release(context);
  return status;
}

NTSTATUS WFPQueueStreamData(ConnObj* connection, VconnAppPacketData* packet) {
  InjectCtx* context = nullptr;
  NTSTATUS status = prepare(connection, packet, &context);
  if (context == nullptr) return status;
  status = InsertObjListItem(connection->inject_list, TRUE, context);
  if (!NT_SUCCESS(status)) LOG_FAILED("InsertObjListItem", status);
  obj_release(context);
  return status;
}

NTSTATUS VConnControlInjectData(VConnControl* control, VconnAppPacketData* packet, ULONG64) {
  if (control == nullptr || packet == nullptr) return STATUS_INVALID_PARAMETER;
  ConnObj* connection = ConnObjFromControl(control);
  if (ReadUCharNoFence(&WFPSettings.UseWFPStreamBufferedInspectionCode) != 0) {
    return WFPQueueStreamData(connection, packet);
  }
  return WFPInjectStreamDataNow(connection, packet);
}

// Flushes of one connection run one at a time: the classifications of its two directions may
// flush at once, and two flushes taking turns at the list could inject a direction's packets out
// of order. A flush that finds another running leaves its work to it, which goes round once more.
// The list's count, read without its lock, spares the lock where there is nothing to take or walk
// (usually one context a flush): an item that lands meanwhile waits for the next flush, as it
// would had it come after the lock.
NTSTATUS WFPExecuteDeferredInjects(ConnObj* connection) {
  if (InterlockedIncrement(&connection->inject_flushes) != 1) return STATUS_SUCCESS;
  NTSTATUS status = STATUS_SUCCESS;
  ObjList* list = connection->inject_list;
  do {
    // Requests counted meanwhile are served by this round; a count still at 1 needs no exchange
    // (one that grows after the read only costs a round more).
    if (ReadNoFence(&connection->inject_flushes) != 1) InterlockedExchange(&connection->inject_flushes, 1);
    PVOID item = nullptr;
    while (!IsObjListEmpty(list) && NT_SUCCESS(RemoveObjListItem(list, FALSE, &item))) {
      auto* head = static_cast<InjectCtx*>(item);
      GatherContext gather = {head->stream_flags, head, list};
      if (!IsObjListEmpty(list)) ForEachObjListItem(list, gather_equal_flags, &gather);
      status = WFPExecuteInject(connection, head);
      obj_release(head);
    }
  } while (InterlockedDecrement(&connection->inject_flushes) != 0);
  return status;
}
