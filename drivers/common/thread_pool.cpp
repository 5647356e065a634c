// System thread pools: their start and stop (the item routines of "gvThreadPools"), the worker
// routine every thread of a pool runs, and the scheduling, discarding and waiting on work items.
//
// Kernel mode: start, stop and the workers at PASSIVE_LEVEL; scheduling and discarding up to
// DISPATCH_LEVEL; WaitThreadPoolCompleteExecuting up to DISPATCH_LEVEL (it blocks only at
// PASSIVE_LEVEL).
//
// The pool's lock guards its queue, the threads' running keys and busy marks. The started,
// stopping and busy flags are also read without it (a first check before the lock, the wait for
// busy threads), so they are written and read atomically.

#include "common/thread_pool.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <utility>

#include "common/log.h"
#include "km/irql.h"
#include "km/list.h"
#include "km/rtl.h"
#include "km/status.h"
#include "linked_entries.h"

const UCHAR THREAD_POOL_MARKER = 0;

namespace {

UCHAR read_flag(UCHAR& flag) { return std::atomic_ref<UCHAR>(flag).load(std::memory_order_acquire); }
VOID write_flag(UCHAR& flag, UCHAR value) { std::atomic_ref<UCHAR>(flag).store(value, std::memory_order_release); }

bool accepts_work(SystemThreadPool* pool) { return read_flag(pool->started) != 0 && read_flag(pool->stopping) == 0; }

ThreadPoolWorkItem* item_of(PLIST_ENTRY link) { return CONTAINING_RECORD(link, ThreadPoolWorkItem, queue_link); }

VOID lock_pool(SystemThreadPool* pool) { recursive_spinlock_acquire(&pool->lock); }
VOID unlock_pool(SystemThreadPool* pool) { recursive_spinlock_release(&pool->lock); }

// Under the lock: whether a thread of the pool runs an item with this key.
bool key_is_running(const SystemThreadPool* pool, ULONG64 key) {
  if (key == 0) return false;
  for (ULONG i = 0; i < pool->record_count; ++i) {
    if (pool->threads[i].running_key == key) return true;
  }
  return false;
}

// Under the lock: the thread to wake for an item bound to processors: the first idle one that
// may run it, else the first that may.
SystemThreadPoolThread* choose_thread(SystemThreadPool* pool, ULONG64 affinity) {
  SystemThreadPoolThread* first_able = nullptr;
  for (ULONG i = 0; i < pool->record_count; ++i) {
    SystemThreadPoolThread* record = &pool->threads[i];
    if ((record->affinity & affinity) == 0) continue;
    if (read_flag(record->busy) == 0) return record;
    if (first_able == nullptr) first_able = record;
  }
  return first_able;
}

// Takes the first queued item the thread may run: its key runs on no thread and its affinity
// meets the thread's. With none, the thread's reasons to wake are spent: the pool's work event
// and its own wake event are cleared under the lock, so a scheduler that queues afterwards sets
// them again.
ThreadPoolWorkItem* take_next_item(SystemThreadPoolThread* record) {
  SystemThreadPool* pool = record->pool;
  lock_pool(pool);
  record->running_key = 0;
  write_flag(record->busy, 0);
  ThreadPoolWorkItem* taken = nullptr;
  for (PLIST_ENTRY link = pool->queue.Flink; link != &pool->queue; link = link->Flink) {
    ThreadPoolWorkItem* item = item_of(link);
    if ((item->affinity & record->affinity) != 0 && !key_is_running(pool, item->key)) {
      taken = item;
      break;
    }
  }
  if (taken != nullptr) {
    unlink_entry(&taken->queue_link);
    record->running_key = taken->key;
    write_flag(record->busy, 1);
    KeResetEvent(&record->idle_event);
  } else {
    KeResetEvent(&pool->work_event);
    KeResetEvent(&record->wake_event);
  }
  unlock_pool(pool);
  return taken;
}

VOID run_item(SystemThreadPoolThread* record, ThreadPoolWorkItem* item) {
  item->work_routine(item->context);
  // An item scheduled again while it ran is queued by now, and its done event must stay reset
  // until that run is over too; the lock orders this test against the scheduler's.
  lock_pool(record->pool);
  if (!entry_is_linked(&item->queue_link)) KeSetEvent(&item->done_event, IO_NO_INCREMENT, FALSE);
  unlock_pool(record->pool);
  // The queue's reference goes before the thread counts as idle: when it is the last, the item's
  // clean-up runs here, and whoever waits for the pool must find that done too.
  obj_release(item);
  KeSetEvent(&record->idle_event, IO_NO_INCREMENT, FALSE);
}

// The routine of every pool thread. The first pass, and every pass right after an item ran,
// looks at the queue without waiting: work may have been queued before the thread first ran or
// while it was busy.
VOID SystemThreadPoolWorker(PVOID context) {
  auto* record = static_cast<SystemThreadPoolThread*>(context);
  SystemThreadPool* pool = record->pool;
  if (record->affinity != kAnyProcessor) KeSetSystemAffinityThreadEx(record->affinity);
  LOG_INFO(
      "Started worker thread %zu (PoolName: %s; Thread: %p; ThreadID: %p; ThreadAffinity: %#X; CurrentProcessor: %lu)",
      static_cast<SIZE_T>(record->index), pool->name, KeGetCurrentThread(), PsGetCurrentThreadId(),
      static_cast<ULONG>(record->affinity), KeGetCurrentProcessorNumberEx(nullptr));

  NTSTATUS wait_status = STATUS_SUCCESS;
  bool wait = false;
  for (;;) {
    if (wait) {
      PVOID events[] = {&record->wake_event, &pool->work_event, &pool->stop_event};
      wait_status = KeWaitForMultipleObjects(RTL_NUMBER_OF(events), events, WaitAny, Executive, KernelMode, FALSE,
                                             nullptr, nullptr);
      if (wait_status != STATUS_WAIT_0 && wait_status != STATUS_WAIT_1) break;
    }
    ThreadPoolWorkItem* item = take_next_item(record);
    wait = item == nullptr;
    if (item != nullptr) run_item(record, item);
  }

  LOG_INFO("Terminated worker thread (PoolName: %s; Thread: %p; ThreadID: %p): Status 0x%X", pool->name,
           KeGetCurrentThread(), PsGetCurrentThreadId(), static_cast<ULONG>(wait_status));
}

// Discards what is queued now. Each item is unlinked and marked done under the lock, then
// released after it, so that a clean-up routine may take other locks: later modules schedule
// work while holding their own.
VOID discard_queue(SystemThreadPool* pool) {
  LIST_ENTRY discarded;
  lock_pool(pool);
  take_all_entries(&pool->queue, &discarded);
  unlock_pool(pool);
  release_taken_entries(
      &discarded, [pool] { lock_pool(pool); }, [pool] { unlock_pool(pool); },
      [](PLIST_ENTRY link) { KeSetEvent(&item_of(link)->done_event, IO_NO_INCREMENT, FALSE); },
      [](PLIST_ENTRY link) { obj_release(item_of(link)); });
}

// The number of threads a pool runs: its declared count, or so many per processor of the
// active-processor mask.
ULONG threads_to_run(const SystemThreadPool* pool, KAFFINITY active_processors) {
  if (pool->thread_count > 0) return static_cast<ULONG>(pool->thread_count);
  LONG64 per_processor = std::max<LONG64>(-LONG64{pool->thread_count}, 1);
  return static_cast<ULONG>(std::popcount(active_processors) * per_processor);
}

NTSTATUS create_thread(SystemThreadPoolThread* record) {
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE handle;
  NTSTATUS status =
      PsCreateSystemThread(&handle, SYNCHRONIZE, &attributes, nullptr, nullptr, SystemThreadPoolWorker, record);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("PsCreateSystemThread(SystemThreadPool Thread)", status);
    return status;
  }
  PVOID thread;
  status = ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr);
  ZwClose(handle);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("ObReferenceObjectByHandle(SystemThreadPool Thread)", status);
    return status;
  }
  record->thread = static_cast<PETHREAD>(thread);
  return STATUS_SUCCESS;
}

NTSTATUS start_item(PVOID item) { return SystemThreadPoolStart(static_cast<SystemThreadPool*>(item)); }
VOID stop_item(PVOID item, GvItemKind*) { SystemThreadPoolStop(static_cast<SystemThreadPool*>(item)); }

}  // namespace

GvItemKind gvThreadPools = {"gvThreadPools", &THREAD_POOL_MARKER, start_item, stop_item, 0, 0};
GVI_ITEM_KIND(gvThreadPools);

NTSTATUS SystemThreadPoolStart(SystemThreadPool* pool) {
  write_flag(pool->stopping, 0);
  KAFFINITY active_processors = KeQueryActiveProcessors();

  // The queue, its lock and the events are ready before the pool accepts work, and before a
  // failure below unwinds through SystemThreadPoolStop, which uses them.
  KeInitializeEvent(&pool->stop_event, NotificationEvent, FALSE);
  KeInitializeEvent(&pool->work_event, SynchronizationEvent, FALSE);
  RtlZeroMemory(&pool->lock, sizeof pool->lock);
  InitializeListHead(&pool->queue);
  pool->affinity_union = 0;

  ULONG count = threads_to_run(pool, active_processors);
  if (pool->threads == nullptr || pool->thread_count <= 0) {
    pool->records_owned = 1;
    PVOID records;
    NTSTATUS status = mem_alloc_n(&gTbanAlloc, SIZE_T{count} * sizeof(SystemThreadPoolThread), &records);
    if (!NT_SUCCESS(status)) {
      SystemThreadPoolStop(pool);
      return status;
    }
    pool->threads = static_cast<SystemThreadPoolThread*>(records);
  }
  pool->record_count = count;
  RtlZeroMemory(pool->threads, SIZE_T{count} * sizeof(SystemThreadPoolThread));
  for (ULONG i = 0; i < count; ++i) {
    pool->threads[i].pool = pool;
    KeInitializeEvent(&pool->threads[i].idle_event, NotificationEvent, TRUE);
    KeInitializeEvent(&pool->threads[i].wake_event, NotificationEvent, FALSE);
  }
  write_flag(pool->started, 1);

  LOG_INFO("Starting %lu working threads (PoolName: %s)", count, pool->name);

  // Threads take the active processors in turn, from the lowest; with more threads than
  // processors the turn starts again.
  KAFFINITY remaining = active_processors;
  for (ULONG i = 0; i < count; ++i) {
    if (remaining == 0) remaining = active_processors;
    KAFFINITY processor = remaining & (~remaining + 1);
    SystemThreadPoolThread* record = &pool->threads[i];
    record->index = i;
    record->affinity = pool->per_cpu_affinity == 1 ? processor : kAnyProcessor;
    pool->affinity_union |= record->affinity;
    remaining &= ~processor;
    NTSTATUS status = create_thread(record);
    if (!NT_SUCCESS(status)) {
      SystemThreadPoolStop(pool);
      return status;
    }
  }
  return STATUS_SUCCESS;
}

VOID SystemThreadPoolStop(SystemThreadPool* pool) {
  write_flag(pool->stopping, 1);
  KeSetEvent(&pool->stop_event, IO_NO_INCREMENT, FALSE);
  for (ULONG i = 0; i < pool->record_count; ++i) {
    PETHREAD thread = std::exchange(pool->threads[i].thread, nullptr);
    if (thread == nullptr) continue;  // a failed start got no further
    NTSTATUS status = KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    if (status != STATUS_SUCCESS) {
      LOG_FAILED("KeWaitForSingleObject(SystemThreadPool Thread)", NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status);
    }
    ObDereferenceObject(thread);
  }

  discard_queue(pool);

  if (pool->records_owned == 1) {
    if (pool->threads != nullptr) mem_free_n(&gTbanAlloc, pool->threads);
    pool->threads = nullptr;
    pool->records_owned = 0;
  }
  pool->record_count = 0;
  write_flag(pool->started, 0);
}

NTSTATUS ScheduleThreadPoolWorkItem(SystemThreadPool* pool, ThreadPoolWorkItem* item, KPRIORITY priority_increment) {
  if (pool == nullptr || item == nullptr) return STATUS_INVALID_PARAMETER;
  if (!accepts_work(pool)) return STATUS_DEVICE_REMOVED;
  if (obj_addref(item) < 2) return STATUS_UNSUCCESSFUL;

  NTSTATUS status = STATUS_SUCCESS;
  lock_pool(pool);
  if (!accepts_work(pool)) {
    status = STATUS_DEVICE_REMOVED;
  } else if (entry_is_linked(&item->queue_link)) {
    // Linking it again would corrupt the queue it is on.
    status = STATUS_INVALID_PARAMETER;
  } else {
    SystemThreadPoolThread* chosen = item->affinity != kAnyProcessor ? choose_thread(pool, item->affinity) : nullptr;
    KeResetEvent(&item->done_event);
    InsertTailList(&pool->queue, &item->queue_link);
    KeSetEvent(chosen != nullptr ? &chosen->wake_event : &pool->work_event, priority_increment, FALSE);
  }
  unlock_pool(pool);

  if (!NT_SUCCESS(status)) obj_release(item);  // never the last: the caller holds one
  return status;
}

VOID SetThreadPoolAcceptingWork(SystemThreadPool* pool, BOOLEAN accepting) {
  lock_pool(pool);
  write_flag(pool->stopping, accepting ? 0 : 1);
  unlock_pool(pool);
}

NTSTATUS RemoveAllScheduledWorkItemsInThePool(SystemThreadPool* pool) {
  discard_queue(pool);
  return STATUS_SUCCESS;
}

NTSTATUS WaitThreadPoolCompleteExecuting(SystemThreadPool* pool) {
  // Above PASSIVE_LEVEL a wait may not block: it only tests.
  LARGE_INTEGER no_wait{};
  PLARGE_INTEGER timeout = KeGetCurrentIrql() == PASSIVE_LEVEL ? nullptr : &no_wait;
  for (ULONG i = 0; i < pool->record_count; ++i) {
    SystemThreadPoolThread* record = &pool->threads[i];
    if (read_flag(record->busy) == 0) continue;
    NTSTATUS status = KeWaitForSingleObject(&record->idle_event, Executive, KernelMode, FALSE, timeout);
    if (status == STATUS_TIMEOUT) return STATUS_INVALID_LEVEL;
    if (!NT_SUCCESS(status)) return status;
    if (status != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}
