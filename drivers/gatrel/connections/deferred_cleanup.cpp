// Deferred destruction (module DefferedCleanupSupport): an object whose last reference went above
// PASSIVE_LEVEL while its disconnect filter was installed cannot delete the filter there. Its
// destructor does everything else and parks it here; the deferred action (or the next
// CreateConnection, or the module's clean-up) runs the destructor again at PASSIVE_LEVEL, which
// deletes the filter, and frees the object.
//
// A parked object's reference count is negative: no reference can be taken to it, and a release
// ignores it.
//
// Kernel mode: parking up to DISPATCH_LEVEL; the rest at PASSIVE_LEVEL.

#include "common/log.h"
#include "common/recursive_locks.h"
#include "connections/connection_internal.h"
#include "km/interlocked.h"
#include "km/irql.h"
#include "km/list.h"
#include "km/status.h"

namespace {

// 10 seconds in units of 100 ns.
constexpr LONG64 kDeferredCleanupPeriod = 100'000'000;

struct DeferredCleanupList {
  RecursiveSpinLock lock;
  LIST_ENTRY objects;  // ConnObj.deferred_cleanup_link
  LONG empty;          // 1 when nothing is parked
};

DeferredCleanupList gDeferredCleanup = {{}, {&gDeferredCleanup.objects, &gDeferredCleanup.objects}, 1};

NTSTATUS RunDeferredConnectionCleanupAction(PVOID) { return RunDeferredConnectionCleanup(); }

// The destructor's second run, then the free the first run held back.
VOID finish_destruction(ConnObj* connection) {
  ConnObjDestroy(connection);
  ObjHeader* header = obj_header(connection);
  if (InterlockedIncrement(&header->count) == 0) obj_class(header)->free_routine(connection);
}

}  // namespace

DEFERRED_ACTION(daConnectionsDefferedCleanup, "daConnectionsDefferedCleanup", kDeferredCleanupPeriod,
                RunDeferredConnectionCleanupAction, nullptr, 0);

VOID DeferConnObjDestruction(ConnObj* connection) {
  // obj_destroy raises a negative count by one and frees at 0: from -2 it stays at -1.
  ObjHeader* header = obj_header(connection);
  if (InterlockedDecrement(&header->count) == -1) InterlockedDecrement(&header->count);

  recursive_spinlock_acquire(&gDeferredCleanup.lock);
  WriteNoFence(&gDeferredCleanup.empty, 0);
  InsertTailList(&gDeferredCleanup.objects, &connection->deferred_cleanup_link);
  recursive_spinlock_release(&gDeferredCleanup.lock);
  DeferredActionsThreadKick(&daConnectionsDefferedCleanup);
}

NTSTATUS RunDeferredConnectionCleanup() {
  if (KeGetCurrentIrql() > PASSIVE_LEVEL) return STATUS_INVALID_LEVEL;

  LIST_ENTRY taken;
  InitializeListHead(&taken);
  recursive_spinlock_acquire(&gDeferredCleanup.lock);
  if (IsListEmpty(&gDeferredCleanup.objects)) {
    WriteNoFence(&gDeferredCleanup.empty, 1);
    recursive_spinlock_release(&gDeferredCleanup.lock);
    return STATUS_SUCCESS;
  }
  // Moves the whole list over: its first entry and its last now link to `taken`.
  taken.Flink = gDeferredCleanup.objects.Flink;
  taken.Blink = gDeferredCleanup.objects.Blink;
  taken.Flink->Blink = &taken;
  taken.Blink->Flink = &taken;
  InitializeListHead(&gDeferredCleanup.objects);
  recursive_spinlock_release(&gDeferredCleanup.lock);

  while (!IsListEmpty(&taken)) {
    LIST_ENTRY* entry = RemoveHeadList(&taken);
    finish_destruction(CONTAINING_RECORD(entry, ConnObj, deferred_cleanup_link));
  }

  recursive_spinlock_acquire(&gDeferredCleanup.lock);
  WriteNoFence(&gDeferredCleanup.empty, IsListEmpty(&gDeferredCleanup.objects) ? 1 : 0);
  recursive_spinlock_release(&gDeferredCleanup.lock);
  return STATUS_SUCCESS;
}

BOOLEAN DeferredConnectionCleanupEmpty() { return ReadNoFence(&gDeferredCleanup.empty) == 1; }

NTSTATUS Initialize_DefferedCleanupSupport() {
  NTSTATUS status = DeferredActionsThreadManualStart(&daConnectionsDefferedCleanup);
  if (!NT_SUCCESS(status)) LOG_FAILED("DeferredActionsThreadManualStart", status);
  return status;
}

VOID Cleanup_DefferedCleanupSupport() {
  DeferredActionsThreadManualShutdown(&daConnectionsDefferedCleanup);
  while (!DeferredConnectionCleanupEmpty()) RunDeferredConnectionCleanup();
}

GVI_MODULE("Initialize_DefferedCleanupSupport", nullptr, Initialize_DefferedCleanupSupport,
           "Cleanup_DefferedCleanupSupport", Cleanup_DefferedCleanupSupport);
