// The connection object: its class, construction and destruction, creation and the control
// interface the virtual-connection manager holds it through.
//
// Kernel mode: creation at PASSIVE_LEVEL (it finishes deferred destructions first); releases up to
// DISPATCH_LEVEL, where a destruction that must delete a filter is deferred.

#include "common/log.h"
#include "common/memory.h"
#include "common/obj_list.h"
#include "common/utils.h"
#include "connections/connection_internal.h"
#include "km/interlocked.h"
#include "km/irql.h"
#include "km/rtl.h"
#include "km/status.h"
#include "wfp/wfp_objects.h"

namespace {

FixedAlloc connection_blocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(ConnObj), km::pool_tag("tWco"),
                                kFixedAllocZero};

// The serial number of the last object made; the first object gets 1.
LONG64 gFlowCookieCounter = 0;

LONG VConnControlRelease(VConnControl* control) { return obj_release(ConnObjFromControl(control)); }

LONG VConnControlAddRef(VConnControl* control) { return obj_addref(ConnObjFromControl(control)); }

NTSTATUS VConnControlDisconnect(VConnControl* control) {
  return WFPForceConnectionDisconnect(ConnObjFromControl(control));
}

const VConnControlOps kConnControlOps = {VConnControlRelease, VConnControlAddRef, VConnControlDisconnect,
                                         VConnControlInjectData};

// Clears the weak reference's target, so that holders cannot reach the object from now on.
VOID clear_weak_target(ObjWeakRef* weak) {
  if (weak == nullptr) return;
  KIRQL irql;
  KeAcquireSpinLock(&weak->lock, &irql);
  weak->target = nullptr;
  KeReleaseSpinLock(&weak->lock, irql);
}

}  // namespace

GVI_FIXED_ALLOC("tWco", connection_blocks);

const ObjClass gConnObjClass = {kObjClassSignature, ConnObjInit,        ConnObjDestroy,
                                obj_free_fixed,     &connection_blocks, nullptr};

NTSTATUS ConnObjInit(PVOID body) {
  auto* connection = static_cast<ConnObj*>(body);
  connection->control.ops = &kConnControlOps;
  connection->vconn_kind = kVconnWaitNormal;
  connection->flow_cookie = static_cast<ULONG64>(InterlockedIncrement64(&gFlowCookieCounter));
  // Both locks, and every other field, start zeroed by the allocator.
  NTSTATUS status = obj_weak_create(connection, &connection->weak);
  if (NT_SUCCESS(status)) status = CreateObjList(&gInjectListClass, &connection->inject_list);
  if (!NT_SUCCESS(status)) {
    // obj_create returns the block without running the destructor.
    ConnObjDestroy(connection);
    return status;
  }
  SetIncomingState(connection, INCOMING_STREAM_ACTIVE);
  connection->pause_threshold = kIncomingPauseThreshold;
  connection->resume_threshold = kIncomingResumeThreshold;
  return STATUS_SUCCESS;
}

VOID ConnObjDestroy(PVOID body) {
  auto* connection = static_cast<ConnObj*>(body);

  PVOID notify = InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&connection->vconn_notify), nullptr);
  obj_release(notify);

  clear_weak_target(connection->weak);

  recursive_spinlock_acquire(&connection->lock);
  ThreadPoolWorkItem* continue_item = connection->continue_item;
  connection->continue_item = nullptr;
  recursive_spinlock_release(&connection->lock);
  obj_release(continue_item);

  obj_release_and_clear(reinterpret_cast<PVOID*>(&connection->inject_list));

  BOOLEAN deferred = FALSE;
  if (connection->disconnect_filter_id != 0) {
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
      deferred = TRUE;
    } else if (connection->ale_kind == kConnAleConnect || connection->ale_kind == kConnAleRecvAccept) {
      WFPDeleteFilter(&connection->disconnect_filter_id);
    }
  }

  for (ULONG slot : {kConnStreamSlot, kConnStreamInspectionSlot}) {
    NTSTATUS status = DisassociateConnectionFlowContext(connection, slot);
    if (!NT_SUCCESS(status)) LOG_FAILED("DisassociateConnectionFlowContext", status);
  }

  const ULONG64 cookie = static_cast<ULONG64>(InterlockedExchange64(&connection->conn_cookie, 0));
  if (cookie != 0) VconnCloseConnection(cookie);

  obj_weak_detach(&connection->weak);

  if (deferred) DeferConnObjDestruction(connection);
}

NTSTATUS CreateConnection(const ConnectionInfo* info, const ConnClientInfo* client, ConnObj** connection) {
  if (info == nullptr || connection == nullptr) return STATUS_INVALID_PARAMETER;
  *connection = nullptr;
  RunDeferredConnectionCleanup();

  PVOID body = nullptr;
  NTSTATUS status = obj_create(&gConnObjClass, &body);
  if (!NT_SUCCESS(status)) return status;
  auto* created = static_cast<ConnObj*>(body);
  created->tick = CurrentTickCount();
  RtlCopyMemory(&created->info, info, kConnectionInfoSharedBytes);
  if (client != nullptr) created->client = *client;
  *connection = created;
  return STATUS_SUCCESS;
}

NTSTATUS UseConnObj(ConnObj* connection, ConnObj** slot) {
  if (connection == nullptr || slot == nullptr) return STATUS_INVALID_PARAMETER;
  // The new reference first: the slot may hold this very object.
  obj_addref(connection);
  ConnObj* previous = *slot;
  *slot = connection;
  obj_release(previous);
  return STATUS_SUCCESS;
}
