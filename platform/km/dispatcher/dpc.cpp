// Deferred procedure calls: one queue per virtual processor, drained by a kernel worker bound to
// that processor, which runs each DPC at DISPATCH_LEVEL. Queues are guarded by the scheduler lock,
// because timers queue their DPCs while the scheduler fires them.

#include <array>
#include <memory>
#include <mutex>
#include <vector>

#include "dpc_queue.h"
#include "km/bugcheck.h"
#include "km/irql.h"
#include "km/list.h"
#include "km/object.h"
#include "km/status.h"
#include "km/thread.h"
#include "processes/kthread.h"

namespace km {
namespace {

using platform::scheduler;

// There is one queue per processor index, owned by queues and created on first insert for that
// processor. pending links KDPCs through DpcListEntry; pending and stop are only touched under the
// scheduler lock.
struct DpcQueue {
  LIST_ENTRY pending;
  platform::Waitable work;  // synchronization: something was queued, or stop
  platform::Waitable idle;  // notification: nothing queued and nothing running
  bool stop = false;
  KTHREAD* worker = nullptr;
};

// Bound on processor indices; every index passed to queues must be below it.
constexpr ULONG kMaxQueues = 16 * 64;
std::mutex workers_mutex;  // serialises starting and stopping workers
std::array<std::unique_ptr<DpcQueue>, kMaxQueues> queues;

void run_queue(void* context) {
  auto& queue = *static_cast<DpcQueue*>(context);
  for (;;) {
    platform::Waitable* work = &queue.work;
    // A synchronization waitable resets when it wakes a waiter, so one set covers every DPC queued
    // before the drain below.
    scheduler().wait({&work, 1}, platform::WaitType::Any, platform::Timeout::infinite(), "DPC queue");
    for (;;) {
      KDPC* dpc = nullptr;
      PVOID argument1 = nullptr;
      PVOID argument2 = nullptr;
      // Dequeue under the lock and run outside it, so a routine can queue DPCs. The arguments are
      // copied while locked because a reinsert after Queued is cleared overwrites them.
      bool stop = scheduler().with_lock([&](const platform::Locked& locked) {
        if (IsListEmpty(&queue.pending)) {
          // idle is set only when pending is empty, after the last routine has returned.
          scheduler().set(queue.idle, locked);
          // stop is honoured only once pending is empty, so DPCs queued before the stop still run.
          return queue.stop;
        }
        dpc = CONTAINING_RECORD(RemoveHeadList(&queue.pending), KDPC, DpcListEntry);
        dpc->Queued = FALSE;
        argument1 = dpc->SystemArgument1;
        argument2 = dpc->SystemArgument2;
        return false;
      });
      if (stop) return;
      // Empty and not stopping: go back to waiting for work.
      if (dpc == nullptr) break;
      KIRQL old_irql = KfRaiseIrql(DISPATCH_LEVEL);
      dpc->DeferredRoutine(dpc, dpc->DeferredContext, argument1, argument2);
      if (KeGetCurrentIrql() != DISPATCH_LEVEL) {
        bugcheck(IRQL_NOT_LESS_OR_EQUAL, "a DPC routine returned at another IRQL", KeGetCurrentIrql());
      }
      KfLowerIrql(old_irql);
    }
  }
}

}  // namespace

// A targeted DPC goes to its set processor; any other goes to the processor of the thread that
// queues it.
ULONG dpc_processor(const KDPC& dpc) { return dpc.HasTarget ? dpc.TargetProcessor : current_thread().processor; }

// Creates the queue and starts its worker once per processor under workers_mutex; later calls
// return at once.
void ensure_dpc_worker(ULONG processor) {
  std::lock_guard lock(workers_mutex);
  if (queues[processor]) return;
  auto queue = std::make_unique<DpcQueue>();
  InitializeListHead(&queue->pending);
  platform::init_waitable(queue->work, platform::WaitableKind::Synchronization, 0);
  // idle starts signalled, so a flush before any insert returns at once.
  platform::init_waitable(queue->idle, platform::WaitableKind::Notification, 1);
  queue->worker =
      start_kernel_worker("DPC worker of processor " + std::to_string(processor), processor, run_queue, queue.get());
  queues[processor] = std::move(queue);
}

// The caller holds the scheduler lock. A DPC already queued keeps its place and old arguments, and
// the call returns FALSE. HighImportance goes to the head and runs next; other DPCs go to the
// tail.
BOOLEAN insert_dpc(KDPC& dpc, PVOID argument1, PVOID argument2, ULONG processor, const platform::Locked& locked) {
  if (dpc.Queued) return FALSE;
  DpcQueue& queue = *queues[processor];
  dpc.Queued = TRUE;
  dpc.SystemArgument1 = argument1;
  dpc.SystemArgument2 = argument2;
  if (dpc.Importance == HighImportance) {
    InsertHeadList(&queue.pending, &dpc.DpcListEntry);
  } else {
    InsertTailList(&queue.pending, &dpc.DpcListEntry);
  }
  // idle is reset before work is set, so a flush starting now waits for this DPC.
  scheduler().reset(queue.idle, locked);
  scheduler().set(queue.work, locked);
  return TRUE;
}

void stop_dpc_workers() {
  std::lock_guard lock(workers_mutex);
  for (auto& queue : queues) {
    if (!queue) continue;
    scheduler().with_lock([&](const platform::Locked& locked) {
      queue->stop = true;
      scheduler().set(queue->work, locked);
    });
    // Waits for the worker to exit before the queue is freed, so the worker never touches a freed
    // queue.
    KeWaitForSingleObject(queue->worker, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(queue->worker);
    queue.reset();
  }
}

}  // namespace km

extern "C" {

// Zeroing clears Queued and HasTarget.
VOID KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context) {
  *dpc = KDPC{};
  dpc->Importance = MediumImportance;
  dpc->DeferredRoutine = routine;
  dpc->DeferredContext = context;
}

VOID KeInitializeThreadedDpc(PRKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context) {
  KeInitializeDpc(dpc, routine, context);
}

BOOLEAN KeInsertQueueDpc(PRKDPC dpc, PVOID system_argument1, PVOID system_argument2) {
  ULONG processor = km::dpc_processor(*dpc);
  // Ensured before the scheduler lock is taken, since starting a worker takes workers_mutex.
  km::ensure_dpc_worker(processor);
  return platform::scheduler().with_lock([&](const platform::Locked& locked) {
    return km::insert_dpc(*dpc, system_argument1, system_argument2, processor, locked);
  });
}

BOOLEAN KeRemoveQueueDpc(PRKDPC dpc) {
  return platform::scheduler().with_lock([&](const platform::Locked&) -> BOOLEAN {
    // A DPC the worker has already dequeued has Queued FALSE, so removing it returns FALSE even if
    // its routine has not yet run.
    if (!dpc->Queued) return FALSE;
    RemoveEntryList(&dpc->DpcListEntry);
    dpc->Queued = FALSE;
    return TRUE;
  });
}

VOID KeSetTargetProcessorDpc(PRKDPC dpc, CCHAR number) {
  PROCESSOR_NUMBER processor{};
  processor.Number = static_cast<UCHAR>(number);
  KeSetTargetProcessorDpcEx(dpc, &processor);
}

NTSTATUS KeSetTargetProcessorDpcEx(PKDPC dpc, PPROCESSOR_NUMBER number) {
  ULONG index = KeGetProcessorIndexFromNumber(number);
  // 0xFFFFFFFF is KeGetProcessorIndexFromNumber's invalid-index result.
  if (index == 0xFFFFFFFF) return STATUS_INVALID_PARAMETER;
  dpc->HasTarget = TRUE;
  dpc->TargetProcessor = index;
  return STATUS_SUCCESS;
}

VOID KeSetImportanceDpc(PRKDPC dpc, KDPC_IMPORTANCE importance) { dpc->Importance = static_cast<UCHAR>(importance); }

VOID KeFlushQueuedDpcs() {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
    km::bugcheck(IRQL_NOT_LESS_OR_EQUAL, "KeFlushQueuedDpcs above PASSIVE_LEVEL", KeGetCurrentIrql());
  }
  // Queues are collected under workers_mutex, then waited on without it. A queue started after
  // this snapshot is not waited for.
  std::vector<km::DpcQueue*> started;
  {
    std::lock_guard lock(km::workers_mutex);
    for (auto& queue : km::queues) {
      if (queue) started.push_back(queue.get());
    }
  }
  for (km::DpcQueue* queue : started) {
    platform::Waitable* idle = &queue->idle;
    platform::scheduler().wait({&idle, 1}, platform::WaitType::Any, platform::Timeout::infinite(), "KeFlushQueuedDpcs");
  }
}

}  // extern "C"
