// The authorization of a pended packet on stpAuthorizePending: the connection announced with its
// client when it had none, the wait for the virtual-connection manager's decision, then the
// completion of the pended operation; an inbound packet is re-injected at once, an outbound one
// waits on the re-authorization list for the platform's re-authorization of the connect.
//
// Kernel mode: the work item at PASSIVE_LEVEL; its clean-up and the completion up to
// DISPATCH_LEVEL.

#include "ale_pending_internal.h"
#include "common/log.h"
#include "common/utils.h"
#include "connections/connection_lists.h"
#include "km/interlocked.h"
#include "km/irql.h"
#include "km/status.h"
#include "km/thread.h"
#include "wfp/pend.h"

namespace {

constexpr LONGLONG kFirstClassifyWaitStep = -3'300'000;  // 330 ms, relative

// A connection announced without its client (the classification could not name it) is announced
// with it now, when its CONNECTING announcement is still to come.
NTSTATUS AnnounceWithClient(ALEPendedPacket* packet) {
  ConnObj* owner = packet->owner;
  if (owner == nullptr) {
    LOG_FAILED("SetConnectionClientInfo", STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  recursive_spinlock_acquire(&owner->pump_lock);
  const bool filled = owner->client.filled != 0;
  recursive_spinlock_release(&owner->pump_lock);
  if (filled) return STATUS_SUCCESS;

  ConnClientInfo client{};
  NTSTATUS status = FillProcessNetClientInfo(static_cast<ULONG>(packet->process_id), &client);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("FillClientInfo", status);
    return status;
  }
  recursive_spinlock_acquire(&owner->pump_lock);
  owner->client = client;
  recursive_spinlock_release(&owner->pump_lock);
  RequestConnectionConnecting(owner);
  return STATUS_SUCCESS;
}

NTSTATUS IndicatePendedPacket(ALEPendedPacket* packet) {
  LOG_DBG("Entering function (IndicatePendedPacket) packet: %#p", static_cast<PVOID>(packet));
  NTSTATUS status = STATUS_SUCCESS;
  if (packet->direction == kPacketInbound) {
    status = CloneAndReinjectInboundPendedPacket(packet);
    if (!NT_SUCCESS(status)) LOG_FAILED("CloneAndReinjectInboundPendedPacket", status);
  } else {
    const KIRQL irql = LockPendedLists();
    if (!IsPacketLinked(&packet->reauth_link)) {
      packet->reauth_tick = CurrentTickCount();
      obj_addref(packet);  // the list's
      InsertHeadList(&gReauthList, &packet->reauth_link);
    }
    UnlockPendedLists(irql);
    // The platform re-authorizes the connect now, on this thread or another one.
    CompletePendedOperation(packet, nullptr);
    // Re-authorized inside the completion: its re-injection was left to this thread.
    if (ReadNoFence(&packet->reauth_state) != kReauthNone) ReinjectReauthorizedPacket(packet);
  }
  if (!NT_SUCCESS(status)) LOG_FAILED("IndicatePendedPacket", status);
  LOG_DBG("Leaving function  (IndicatePendedPacket status:%#X)", static_cast<ULONG>(status));
  return status;
}

}  // namespace

VOID AuthorizePendedPacketWorkItem(PVOID context) {
  auto* packet = static_cast<ALEPendedPacket*>(context);
  const KIRQL irql = LockPendedLists();
  const bool pended = ReadPointerNoFence(reinterpret_cast<PVOID volatile*>(&packet->completion_context)) != nullptr;
  UnlockPendedLists(irql);
  if (!pended) {
    LOG_ERR("There is no completion context for packet %#p", context);
    return;
  }
  if (!NT_SUCCESS(AnnounceWithClient(packet))) return;

  // The decision is the connection's access_state once the manager's notification is over.
  ConnObj* owner = packet->owner;
  auto* notify = static_cast<ThreadPoolWorkItem*>(
      InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&owner->vconn_notify), nullptr));
  if (notify != nullptr) {
    WaitForVconnAsyncNotifyResult(notify);
    obj_release(notify);
  }
  IndicatePendedPacket(packet);
}

VOID PendedPacketWorkItemCleanup(PVOID context) {
  auto* packet = static_cast<ALEPendedPacket*>(context);
  const KIRQL irql = LockPendedLists();
  const bool listed = IsPacketLinked(&packet->pended_link);
  if (listed) UnlinkPacket(&packet->pended_link);
  UnlockPendedLists(irql);
  if (listed) obj_release(packet);
  if (InterlockedExchange(&packet->holds_owner, 0) != 0) EndConnectionHold(packet->owner);
  KeSetEvent(&packet->done_event, IO_NO_INCREMENT, FALSE);
  obj_release(packet);
}

VOID CompletePendedOperation(ALEPendedPacket* packet, NET_BUFFER_LIST* list) {
  HANDLE context = InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&packet->completion_context), nullptr);
  if (context == nullptr) return;
  const bool waits = packet->wait_for_first_classify != 0;
  if (waits) {
    LARGE_INTEGER no_wait{};
    NTSTATUS status = KeWaitForSingleObject(&packet->first_classify_finished, Executive, KernelMode, FALSE, &no_wait);
    if (status != STATUS_SUCCESS) {
      if (KeGetCurrentIrql() > APC_LEVEL) {
        LOG_WARN("Unable to wait at dispatch level. CompletionContext:%#p; Packet: %#p", context,
                 static_cast<PVOID>(packet));
      } else {
        LARGE_INTEGER step{.QuadPart = kFirstClassifyWaitStep};
        do {
          status = KeWaitForSingleObject(&packet->first_classify_finished, Executive, KernelMode, FALSE, &step);
        } while (status == STATUS_TIMEOUT);
      }
    }
  }
  LOG_DBG("Finalizing pended operation. CompletionContext:%#p; Packet: %#p; WaitsForFirstClassifyFinished: %d (IRQL:%u)",
          context, static_cast<PVOID>(packet), waits ? 1 : 0, static_cast<ULONG>(KeGetCurrentIrql()));
  WritePointerNoFence(&packet->completing_thread, KeGetCurrentThread());
  FwpsCompleteOperation0(context, list);
  WritePointerNoFence(&packet->completing_thread, nullptr);
}
