// Injection contexts: one inspected packet described as a net buffer list, on its way back into the
// stream, and the accounting of its bytes when the platform hands the list back.
//
// A context holds the connection only through its weak reference, so an injection in flight never
// keeps a connection alive; a completion that finds the connection gone accounts nothing.
//
// Kernel mode, up to DISPATCH_LEVEL.

#include "common/lock_tables.h"
#include "common/log.h"
#include "common/obj_list.h"
#include "connections/connection_internal.h"
#include "km/interlocked.h"
#include "km/mdl.h"
#include "km/status.h"
#include "km/thread.h"
#include "wfp/net_buffer_lists.h"

namespace {

// One context a chunk of every inspected stream: the processors' caches keep the blocks at hand.
FixedAlloc inject_ctx_blocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(InjectCtx), km::pool_tag("twic"),
                                kFixedAllocZero | kFixedAllocPerCpu};

VOID InjectCtxDestroy(PVOID body);

const ObjClass kInjectCtxClass = {kObjClassSignature, nullptr, InjectCtxDestroy, obj_free_fixed, &inject_ctx_blocks,
                                  nullptr};

struct FlagPair {
  ULONG packet_flag;
  ULONG incoming;
  ULONG outgoing;
};

constexpr FlagPair kStreamFlags[] = {
    {kVconnPacketInbound, FWPS_STREAM_FLAG_RECEIVE, FWPS_STREAM_FLAG_SEND},
    {kVconnPacketExpedited, FWPS_STREAM_FLAG_RECEIVE_EXPEDITED, FWPS_STREAM_FLAG_SEND_EXPEDITED},
    {kVconnPacketDisconnect, FWPS_STREAM_FLAG_RECEIVE_DISCONNECT, FWPS_STREAM_FLAG_SEND_DISCONNECT},
    {kVconnPacketAbort, FWPS_STREAM_FLAG_RECEIVE_ABORT, FWPS_STREAM_FLAG_SEND_ABORT},
    {kVconnPacketPush, FWPS_STREAM_FLAG_RECEIVE_PUSH, FWPS_STREAM_FLAG_SEND_NODELAY},
};

// The direction's flag stands for the packet's direction whether its inbound bit is set or not.
ULONG stream_flag(const FlagPair& pair, ULONG packet_flags) {
  const BOOLEAN incoming = (packet_flags & kVconnPacketInbound) != 0;
  if (pair.packet_flag != kVconnPacketInbound && (packet_flags & pair.packet_flag) == 0) return 0;
  return incoming ? pair.incoming : pair.outgoing;
}

VOID InjectCtxDestroy(PVOID body) {
  auto* context = static_cast<InjectCtx*>(body);
  // Bytes never completed (a failed injection, a chain never submitted) leave the count here.
  OnPacketInjectionCompleted(context, FALSE);
  if (context->nbl != nullptr) FwpsFreeNetBufferList0(context->nbl);
  if (context->mdl != nullptr) IoFreeMdl(context->mdl);
  obj_release(context->packet);
  obj_release(context->connection);

  // The rest of the chain goes here, one element at a time, rather than by each destructor
  // releasing the next: a long chain would otherwise nest as deep as it is long.
  InjectCtx* next = context->next;
  context->next = nullptr;
  while (next != nullptr) {
    if (InterlockedDecrement(&obj_header(next)->count) != 0) break;
    InjectCtx* after = next->next;
    next->next = nullptr;
    obj_destroy(next);
    next = after;
  }
}

}  // namespace

GVI_FIXED_ALLOC("twic", inject_ctx_blocks);

OBJ_LIST_CLASS_EMBEDDED(gInjectListClass, "WfpStreamHandler.InjectList", g_RecursiveSpinLockTable, InjectCtx,
                        queue_link);

ULONG StreamFlagsFromPacketFlags(ULONG packet_flags) {
  ULONG stream_flags = 0;
  for (const FlagPair& pair : kStreamFlags) stream_flags |= stream_flag(pair, packet_flags);
  return stream_flags;
}

ULONG PacketFlagsFromStreamFlags(ULONG stream_flags) {
  ULONG packet_flags = 0;
  for (const FlagPair& pair : kStreamFlags) {
    if (pair.packet_flag == kVconnPacketPush) continue;
    // The inbound bit tells the direction; the others stand for their flag in either direction.
    const ULONG either = pair.packet_flag == kVconnPacketInbound ? pair.incoming : pair.incoming | pair.outgoing;
    if ((stream_flags & either) != 0) packet_flags |= pair.packet_flag;
  }
  return packet_flags;
}

NTSTATUS PrepareInjectCtx(ConnObj* connection, VconnAppPacketData* packet, InjectCtx** context) {
  *context = nullptr;
  const ULONG packet_flags = *packet->ops->flags(packet);
  const BOOLEAN disconnect = (packet_flags & kVconnPacketDisconnect) != 0;
  if (packet->ops->length(packet) == 0 && !disconnect) return STATUS_SUCCESS;

  PVOID body = nullptr;
  NTSTATUS status = obj_create(&kInjectCtxClass, &body);
  if (!NT_SUCCESS(status)) return status;
  auto* created = static_cast<InjectCtx*>(body);
  created->slot = kConnStreamInspectionSlot;
  obj_addref(connection->weak);
  created->connection = connection->weak;

  PUCHAR data = nullptr;
  ULONG64 available = 0;
  packet->ops->block_at(packet, 0, 0, &data, &available);
  if (available == 0 && !disconnect) {
    // A packet whose length promises bytes it cannot show.
    obj_release(created);
    return STATUS_INVALID_PARAMETER;
  }
  if (available > ULONG{0xFFFFFFFF}) {
    obj_release(created);
    return STATUS_INVALID_BUFFER_SIZE;
  }
  packet->ops->add_ref(packet);
  created->packet = packet;
  created->length = available;
  if (available != 0) {
    created->mdl = IoAllocateMdl(data, static_cast<ULONG>(available), FALSE, FALSE, nullptr);
    if (created->mdl == nullptr) {
      obj_release(created);
      return STATUS_NO_MEMORY;
    }
    MmBuildMdlForNonPagedPool(created->mdl);
  }
  status = FwpsAllocateNetBufferAndNetBufferList0(gWfpStreamHandler.nbl_pool, 0, 0, created->mdl, 0, available,
                                                  &created->nbl);
  if (!NT_SUCCESS(status)) {
    created->nbl = nullptr;
    LOG_FAILED("FwpsAllocateNetBufferAndNetBufferList", status);
    obj_release(created);
    return status;
  }
  created->stream_flags = StreamFlagsFromPacketFlags(packet_flags);
  *context = created;
  return STATUS_SUCCESS;
}

namespace {

// Whether the element's bytes are still to be accounted, clearing the mark: the first call of an
// element answers yes, every later one no. Those calls never overlap and are ordered by the
// chain's references (the completion runs while the chain is referenced and drops its reference
// after, the destructor runs once nothing is left), as the mark's setting before the injection is
// ordered before the completion by the hand-over of the list. So the mark is read and cleared by
// plain accesses: neither the completion nor the destruction takes an atomic operation for it.
BOOLEAN TakeDecrementMark(InjectCtx* context) {
  auto* mark = reinterpret_cast<UCHAR volatile*>(&context->decrement_on_complete);
  if (ReadUCharNoFence(mark) == 0) return FALSE;
  WriteUCharNoFence(mark, 0);
  return TRUE;
}

// OnPacketInjectionCompleted with the connection already held by the caller, or null to take it
// through the element's weak reference.
VOID AccountInjectionCompleted(InjectCtx* context, BOOLEAN success, ConnObj* held) {
  LOG_DBG("Called OnPacketInjectionCompleted for injection context %#p (bSuccess=%u; "
          "bDecrementInjectedBytesOnComplete=%u)",
          static_cast<PVOID>(context), static_cast<ULONG>(success),
          static_cast<ULONG>(static_cast<UCHAR>(ReadUCharNoFence(
              reinterpret_cast<UCHAR const volatile*>(&context->decrement_on_complete)))));
  if (!TakeDecrementMark(context)) return;
  ConnObj* connection = held;
  if (connection == nullptr) {
    PVOID body = nullptr;
    if (!NT_SUCCESS(obj_weak_get_strong(context->connection, &body))) return;
    connection = static_cast<ConnObj*>(body);
  }

  const ULONG direction = StreamDirection(context->stream_flags);
  ThreadPoolWorkItem* continue_item = nullptr;
  recursive_spinlock_acquire(&connection->lock);
  connection->queued_bytes[direction] -= static_cast<LONG>(context->length);
  const LONG queued = connection->queued_bytes[direction];
  // Every completion tests for the resume, not only a chain's last: the platform may hand a
  // chain's lists back in any order.
  if (direction == kConnIncoming && queued <= static_cast<LONG>(connection->resume_threshold)) {
    if (connection->incoming_state == INCOMING_STREAM_PAUSED) {
      continue_item = connection->continue_item;
      connection->continue_item = nullptr;
      SetIncomingState(connection, INCOMING_STREAM_SWITCHING_TO_ACTIVE);
      if (continue_item == nullptr) {
        LOG_DBG("Stream continue requred, but workitem was not found (ConnObj: %#p)", static_cast<PVOID>(connection));
      }
    } else if (connection->incoming_state == INCOMING_STREAM_SWITCHING_TO_PAUSED) {
      SetIncomingState(connection, INCOMING_STREAM_ACTIVE);
      LOG_DBG("Switched incoming stream for connection %#p to ACTIVE state (Previous state: SWITCHING_TO_PAUSED)",
              static_cast<PVOID>(connection));
    }
  }
  recursive_spinlock_release(&connection->lock);
  if (continue_item != nullptr) ScheduleStreamContinue(connection, continue_item);

  LOG_DBG("Injected %s packet %#p PktId(%u) (%Iu bytes). Current queue size: %d bytes (Connection: %p)",
          DirectionText(direction), static_cast<PVOID>(context->packet), context->packet->serial,
          static_cast<SIZE_T>(context->length), queued, static_cast<PVOID>(connection));
  if (held == nullptr) obj_release(connection);
}

}  // namespace

VOID OnPacketInjectionCompleted(InjectCtx* context, BOOLEAN success) {
  AccountInjectionCompleted(context, success, nullptr);
}

VOID OnChainElementInjectionCompleted(const InjectCtx* head, InjectCtx* context, BOOLEAN success) {
  const bool inside_call =
      ReadPointerNoFence(&head->injecting_thread) == KeGetCurrentThread();
  AccountInjectionCompleted(context, success, inside_call ? head->injecting_connection : nullptr);
}
