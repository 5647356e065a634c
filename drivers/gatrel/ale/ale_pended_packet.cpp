// The pended packet's life: its class and allocator, and the clean-up that gives back what it
// kept and completes an operation nobody completed, so that no classification stays pended.
//
// Kernel mode: created up to DISPATCH_LEVEL; the last release may come at DISPATCH_LEVEL (the
// first-classify DPC, an injection completion).

#include "ale_pending_internal.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/objects.h"
#include "km/interlocked.h"
#include "km/irql.h"
#include "km/status.h"
#include "wfp/net_buffer_lists.h"
#include "wfp/pend.h"

namespace {

// Each block holds the object header followed by the packet body, so one fixed-size allocation
// makes the whole object.
FixedAlloc pended_packet_blocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(ALEPendedPacket), km::pool_tag("tWpp"),
                                   kFixedAllocZero};

// Swaps the field with null and returns what was there, so when callers race only one of them gets
// the pointer and frees what it points to.
template <typename T>
T* take_pointer(T* volatile* field) {
  return static_cast<T*>(InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(field), nullptr));
}

// Each kept pointer is taken out before it is used, so a second clean-up finds them all null and
// does nothing; the operation is completed before the classified list's reference is dropped.
VOID CleanPendedPacket(ALEPendedPacket* packet) {
  NET_BUFFER_LIST* list = take_pointer(&packet->classified_list);
  NET_BUFFER_LIST* clone = take_pointer(&packet->clone);
  HANDLE context = take_pointer(&packet->completion_context);
  WSACMSGHDR* control_data = take_pointer(&packet->control_data);
  LOG_DBG("CleanPendedPacket packet: %#p (NBL: %#p; clonedNBL: %#p; complCtx: %#p; ctlData: %#p)",
          static_cast<PVOID>(packet), static_cast<PVOID>(list), static_cast<PVOID>(clone), context,
          static_cast<PVOID>(control_data));
  if (clone != nullptr) FwpsFreeCloneNetBufferList0(clone, 0);
  if (control_data != nullptr) mem_free_n(&gTbanAlloc, control_data);
  if (context != nullptr) {
    LOG_DBG("Finalizing pended operation (cleanup). CompletionContext:%#p; Packet: %#p (IRQL:%u)", context,
            static_cast<PVOID>(packet), static_cast<ULONG>(KeGetCurrentIrql()));
    // Completes with no list, so an operation that no authorization completed is finished here
    // without handing the platform anything to inject.
    FwpsCompleteOperation0(context, nullptr);
  }
  // The flag is read from the current IRQL because this path runs both at PASSIVE_LEVEL and at
  // DISPATCH_LEVEL.
  if (list != nullptr) FwpsDereferenceNetBufferList0(list, KeGetCurrentIrql() >= DISPATCH_LEVEL);
}

// Both events start signaled; WFPPendOperation resets done_event, and for outbound packets the
// first-classify event, only once a pend begins.
NTSTATUS InitPendedPacket(PVOID body) {
  auto* packet = static_cast<ALEPendedPacket*>(body);
  KeInitializeEvent(&packet->done_event, NotificationEvent, TRUE);
  KeInitializeEvent(&packet->first_classify_finished, SynchronizationEvent, TRUE);
  LOG_DBG("++ Initialized pended packet: %#p", body);
  return STATUS_SUCCESS;
}

// Cleans the kept resources first, then clears owner so nothing reads it afterwards, drops the
// owner's vconn_notify taken out atomically, and releases the owner last.
VOID DestroyPendedPacket(PVOID body) {
  auto* packet = static_cast<ALEPendedPacket*>(body);
  CleanPendedPacket(packet);
  ConnObj* owner = packet->owner;
  packet->owner = nullptr;
  if (owner != nullptr) obj_release(take_pointer(&owner->vconn_notify));
  LOG_DBG("-- Cleaned pended packet: %#p (connObj: %#p)", body, static_cast<PVOID>(owner));
  obj_release(owner);
}

}  // namespace

// Registers the allocator under its tag, which the tests use to look up its allocation counts.
GVI_FIXED_ALLOC("tWpp", pended_packet_blocks);

// Pairs InitPendedPacket and DestroyPendedPacket with freeing the block back to
// pended_packet_blocks.
const ObjClass gALEPendedPacketClass = {kObjClassSignature, InitPendedPacket,      DestroyPendedPacket,
                                        obj_free_fixed,     &pended_packet_blocks, nullptr};

// Gives null for a null packet instead of dereferencing it.
PKEVENT ALEPendedPacketDoneEvent(ALEPendedPacket* packet) { return packet != nullptr ? &packet->done_event : nullptr; }
