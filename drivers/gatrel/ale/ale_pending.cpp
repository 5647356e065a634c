// The module ALEPending: its lists and switch, the pend of a classification with the hand-over to
// its authorization work item, and the look-up of pended packets by endpoint.
//
// Kernel mode: Initialize_ALEPending, Cleanup_ALEPending and WFPSetPendingEnabled at PASSIVE_LEVEL;
// the rest up to DISPATCH_LEVEL.

#include "ale_pending_internal.h"
#include "common/auto_init.h"
#include "common/log.h"
#include "connections/connection_lists.h"
#include "km/interlocked.h"
#include "km/irql.h"
#include "km/status.h"
#include "support/kernel_modules.h"
#include "wfp/pend.h"

KSPIN_LOCK gPendedListLock;
LIST_ENTRY gPendedList;
LIST_ENTRY gReauthList;
ConstructIpHeaderRoutine gConstructIpHeaderForTransportPacket = nullptr;

SystemThreadPool stpAuthorizePending{.thread_count = 8, .name = "stpAuthorizePending"};
GVI_THREAD_POOL("stpAuthorizePending", stpAuthorizePending);

namespace {

// 1 while the WFP layers are up; changed only by compare-exchange.
LONG volatile gPendingEnabled = 0;

// Runs on the classifying processor once the classification has returned (the classify holds the
// processor at DISPATCH_LEVEL until then).
VOID FirstClassifyFinishedDpc(KDPC*, PVOID context, PVOID, PVOID) {
  auto* packet = static_cast<ALEPendedPacket*>(context);
  KeSetEvent(&packet->first_classify_finished, IO_NO_INCREMENT, FALSE);
  obj_release(packet);
}

// Outbound: the completion must not run before the classification that pended it has returned.
NTSTATUS PrepareFirstClassifyDpc(ALEPendedPacket* packet) {
  KeInitializeDpc(&packet->dpc, FirstClassifyFinishedDpc, packet);
  PROCESSOR_NUMBER processor{};
  KeGetCurrentProcessorNumberEx(&processor);
  NTSTATUS status = KeSetTargetProcessorDpcEx(&packet->dpc, &processor);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("KeSetTargetProcessorDpcEx", status);
    return status;
  }
  KeResetEvent(&packet->first_classify_finished);
  packet->wait_for_first_classify = 1;
  return STATUS_SUCCESS;
}

// Under the pended-list lock: the work item scheduled, the operation pended, the DPC queued and the
// packet on the pended list. *context gets the completion context; *dpc_queued tells whether the
// DPC went.
NTSTATUS PendLocked(ALEPendedPacket* packet, ThreadPoolWorkItem* item, HANDLE completion_handle, HANDLE* context,
                    bool* dpc_queued) {
  if (!PendingEnabled()) return STATUS_UNSUCCESSFUL;
  NTSTATUS status = ScheduleThreadPoolWorkItem(&stpAuthorizePending, item, IO_NO_INCREMENT);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("ScheduleThreadPoolWorkItem", status);
    return status;
  }
  status = FwpsPendOperation0(completion_handle, context);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("FwpsPendOperation0", status);
    return status;
  }
  WritePointerRelease(reinterpret_cast<PVOID volatile*>(&packet->completion_context), *context);
  if (packet->wait_for_first_classify != 0) {
    obj_addref(packet);  // the DPC's
    *dpc_queued = KeInsertQueueDpc(&packet->dpc, nullptr, nullptr) != FALSE;
    if (!*dpc_queued) obj_release(packet);
  }
  obj_addref(packet);  // the list's
  InsertHeadList(&gPendedList, &packet->pended_link);
  return STATUS_SUCCESS;
}

}  // namespace

BOOLEAN PendingEnabled() { return ReadNoFence(&gPendingEnabled) != 0 ? TRUE : FALSE; }

NTSTATUS Initialize_ALEPending() {
  KeInitializeSpinLock(&gPendedListLock);
  InitializeListHead(&gPendedList);
  InitializeListHead(&gReauthList);
  gConstructIpHeaderForTransportPacket = nullptr;
  PVOID module = nullptr;
  NTSTATUS status = KeQueryKernelModuleHandle("FWPKCLNT.SYS", &module);
  if (NT_SUCCESS(status) && module == nullptr) status = STATUS_NOT_FOUND;
  PVOID routine = nullptr;
  if (NT_SUCCESS(status)) {
    status = MmGetKernelModuleRoutineAddress(module, "FwpsConstructIpHeaderForTransportPacket0", &routine);
  }
  if (NT_SUCCESS(status)) {
    gConstructIpHeaderForTransportPacket = reinterpret_cast<ConstructIpHeaderRoutine>(routine);
  } else {
    LOG_ERR("FwpsConstructIpHeaderForTransportPacket0 is not available: 0x%08X", static_cast<ULONG>(status));
  }
  return STATUS_SUCCESS;
}

VOID Cleanup_ALEPending() {
  WFPSetPendingEnabled(FALSE);
  NTSTATUS status = DeferredActionsThreadManualShutdown(&daALEPendingGC);
  if (!NT_SUCCESS(status)) LOG_FAILED("DeferredActionsThreadManualShutdown(daALEPendingGC)", status);
  CollectTimedOutPendedPackets(TRUE);
  gConstructIpHeaderForTransportPacket = nullptr;
}

GVI_MODULE("Initialize_ALEPending", nullptr, Initialize_ALEPending, "Cleanup_ALEPending", Cleanup_ALEPending);

NTSTATUS WFPSetPendingEnabled(BOOLEAN enabled) {
  if (enabled) {
    if (InterlockedCompareExchange(&gPendingEnabled, 1, 0) != 0) return STATUS_SUCCESS;
    SetThreadPoolAcceptingWork(&stpAuthorizePending, TRUE);
    return STATUS_SUCCESS;
  }
  if (InterlockedCompareExchange(&gPendingEnabled, 0, 1) != 1) return STATUS_SUCCESS;
  // Under the pended-list lock, so that a pend either scheduled its item before (the drain below
  // takes it) or finds pending disabled. The drain runs the items' clean-ups, which take the lock.
  const KIRQL irql = LockPendedLists();
  SetThreadPoolAcceptingWork(&stpAuthorizePending, FALSE);
  UnlockPendedLists(irql);
  NTSTATUS status = RemoveAllScheduledWorkItemsInThePool(&stpAuthorizePending);
  if (!NT_SUCCESS(status)) LOG_FAILED("RemoveAllScheduledWorkItemsInThePool", status);
  status = WaitThreadPoolCompleteExecuting(&stpAuthorizePending);
  if (!NT_SUCCESS(status)) LOG_FAILED("WaitThreadPoolCompleteExecuting", status);
  return STATUS_SUCCESS;
}

NTSTATUS WFPPendOperation(ConnObj* connection, const FWPS_INCOMING_VALUES0* inFixedValues,
                          const FWPS_INCOMING_METADATA_VALUES0* inMetaValues, void* layerData, FWPS_CLASSIFY_OUT0*,
                          ALEPendedPacket** packet) {
  if (packet != nullptr) *packet = nullptr;
  if (!PendingEnabled()) return STATUS_UNSUCCESSFUL;
  if (inFixedValues == nullptr || inMetaValues == nullptr ||
      !FWPS_IS_METADATA_FIELD_PRESENT(inMetaValues, FWPS_METADATA_FIELD_COMPLETION_HANDLE)) {
    return STATUS_INVALID_PARAMETER;
  }

  ALEPendedPacket* created = nullptr;
  NTSTATUS status = AllocateALEPendedPacket(connection, inFixedValues, inMetaValues, layerData, &created);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("AllocateALEPendedPacket", status);
    return status;
  }
  ThreadPoolWorkItem* item = nullptr;
  obj_addref(created);  // the work item's
  status = AllocateThreadPoolWorkItem(AuthorizePendedPacketWorkItem, created, PendedPacketWorkItemCleanup,
                                      reinterpret_cast<ULONG64>(connection), &item);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("AllocateThreadPoolWorkItem", status);
    obj_release(created);
    obj_release(created);
    return status;
  }
  KeResetEvent(&created->done_event);
  if (created->direction == kPacketOutbound) status = PrepareFirstClassifyDpc(created);

  HANDLE context = nullptr;
  bool dpc_queued = false;
  if (NT_SUCCESS(status)) {
    // The hold starts before the item can run: its clean-up ends it, on any thread, at any time.
    BeginConnectionHold(connection);
    InterlockedExchange(&created->holds_owner, 1);
    const KIRQL irql = LockPendedLists();
    status = PendLocked(created, item, inMetaValues->completionHandle, &context, &dpc_queued);
    UnlockPendedLists(irql);
  }
  if (!NT_SUCCESS(status)) {
    if (created->wait_for_first_classify != 0 && !dpc_queued) {
      created->wait_for_first_classify = 0;
      KeSetEvent(&created->first_classify_finished, IO_NO_INCREMENT, FALSE);
    }
    KeSetEvent(&created->done_event, IO_NO_INCREMENT, FALSE);
    // An item that was scheduled still runs and finds no completion context.
    obj_release(item);
    obj_release(created);
    return status;
  }
  obj_release(item);
  LOG_DBG("Operation pended (CompletionContext:%#p; Packet: %#p)", context, static_cast<PVOID>(created));
  if (packet != nullptr) {
    *packet = created;
  } else {
    obj_release(created);
  }
  return STATUS_SUCCESS;
}

BOOLEAN FindPendedPacketsOfEndpoint(ULONG64 endpoint_handle, PendedPacketOwnerCallback callback, PVOID context) {
  if (!PendingEnabled()) return FALSE;
  BOOLEAN found = FALSE;
  const KIRQL irql = LockPendedLists();
  for (PLIST_ENTRY link = gPendedList.Flink; link != &gPendedList; link = link->Flink) {
    ALEPendedPacket* packet = CONTAINING_RECORD(link, ALEPendedPacket, pended_link);
    if (packet->endpoint_handle != endpoint_handle) continue;
    found = TRUE;
    if (callback == nullptr || !callback(packet->owner, context)) break;
  }
  UnlockPendedLists(irql);
  return found;
}
