// System thread pools and their work items.
//
// A pool (names begin with "tp" or "stp") is a fixed set of system threads, optionally one or
// more per active processor and bound to it, that run reference-counted work items from one
// queue. An item may carry a processor affinity and a serialisation key; the threads never run
// two items with the same non-zero key at once. Pools are items of the kind "gvThreadPools",
// which the module table reaches after nearly every module, so no module can queue work during
// its own init; clean-up stops them early.
//
// Kernel mode:
// - SystemThreadPoolStart, SystemThreadPoolStop, WaitThreadPoolCompleteExecuting at
//   PASSIVE_LEVEL (the wait also above it, where it only tests);
// - ScheduleThreadPoolWorkItem, SetThreadPoolAcceptingWork, RemoveAllScheduledWorkItemsInThePool,
//   IsThreadPoolWorkItemCompleted and the allocation of items up to DISPATCH_LEVEL;
// - work routines run at PASSIVE_LEVEL on the pool's threads; an item's clean-up routine runs
//   where its last reference is released (for an item discarded from the queue: on the thread
//   that discards it, after the pool's lock is released).
#pragma once

#include "common/auto_init.h"
#include "common/objects.h"
#include "common/recursive_locks.h"
#include "km/dispatcher.h"
#include "km/thread.h"
#include "km/types.h"

// An affinity of all ones: any processor, any thread.
constexpr ULONG64 kAnyProcessor = ~ULONG64{0};

struct SystemThreadPool;

// One per thread of a pool.
struct SystemThreadPoolThread {
  PETHREAD thread;  // referenced while the thread runs
  SystemThreadPool* pool;
  ULONG64 index;
  ULONG64 affinity;     // kAnyProcessor, or the one processor the thread is bound to
  ULONG64 running_key;  // key of the item being run, 0 = none
  UCHAR busy;
  KEVENT idle_event;  // notification: signalled while the thread runs no item
  KEVENT wake_event;  // notification: set by a scheduler that chose this thread
};

// One static record per pool.
//
// `thread_count` is what the pool is declared with and stays so: > 0 that many threads, from
// the static `threads` array when one is given; <= 0 that many threads (at least one) per active
// processor, on records allocated at start. `record_count` is the number of threads the pool
// runs while it is started. Keeping the two apart lets a per-processor pool be stopped and
// started again with the threads it was declared with.
struct SystemThreadPool {
  LONG thread_count;
  SystemThreadPoolThread* threads;
  const char* name;
  UCHAR per_cpu_affinity;  // 1: bind each thread to one processor
  ULONG64 affinity_union;  // OR of the threads' affinities
  UCHAR records_owned;     // 1: `threads` was allocated at start
  KEVENT stop_event;       // notification
  KEVENT work_event;       // synchronization: wakes one thread for an item any thread may run
  UCHAR stopping;
  UCHAR started;
  RecursiveSpinLock lock;  // guards the queue, the running keys and the busy marks
  LIST_ENTRY queue;
  ULONG record_count;
};

using ThreadPoolWorkRoutine = VOID (*)(PVOID context);
using ThreadPoolCleanupRoutine = VOID (*)(PVOID context);

// A work item: an object of the class whose fixed-size allocator is "tbtw" (96-byte blocks), or
// of its variable-size form, which carries the caller's context block right after these fields.
// Owners may set `affinity` before scheduling (on a pool with per-processor threads an item then
// runs only on threads bound to one of its processors).
struct ThreadPoolWorkItem {
  PVOID context;
  ULONG64 key;  // 0 = none
  ThreadPoolWorkRoutine work_routine;
  ThreadPoolCleanupRoutine cleanup_routine;  // may be null
  ULONG64 affinity;                          // kAnyProcessor = any thread
  LIST_ENTRY queue_link;                     // zeroed while not queued
  KEVENT done_event;                         // notification: signalled while neither queued nor running
};
static_assert(sizeof(ObjHeader) + sizeof(ThreadPoolWorkItem) == 96);

// ---- Pools

// The item routines of "gvThreadPools". Start logs and returns any failure after stopping what it
// had started; stop waits for every thread and then discards what is still queued, running each
// discarded item's clean-up after the pool's lock is released.
NTSTATUS SystemThreadPoolStart(SystemThreadPool* pool);
VOID SystemThreadPoolStop(SystemThreadPool* pool);

// Queues the item; the queue takes a reference of its own, the caller keeps its own.
// STATUS_INVALID_PARAMETER without pool or item, or for an item that is queued already (it stays
// queued once, and its reference count is unchanged); STATUS_DEVICE_REMOVED while the pool is not
// started or stopping; STATUS_UNSUCCESSFUL for a dying item. Every failure leaves the item as it
// was.
NTSTATUS ScheduleThreadPoolWorkItem(SystemThreadPool* pool, ThreadPoolWorkItem* item, KPRIORITY priority_increment);

// Marks the pool, under its lock, as accepting work or not; while it does not, scheduling answers
// STATUS_DEVICE_REMOVED as for a stopping pool. A pool accepts work again once started.
VOID SetThreadPoolAcceptingWork(SystemThreadPool* pool, BOOLEAN accepting);

// Drops every queued item without running it (its done event is set, its clean-up runs when its
// last reference goes). Always 0.
NTSTATUS RemoveAllScheduledWorkItemsInThePool(SystemThreadPool* pool);

// Waits until no thread of the pool runs an item, nor the clean-up of an item whose last
// reference was the queue's: without time-out at PASSIVE_LEVEL; above it only tests, and a busy
// thread gives STATUS_INVALID_LEVEL. A failed wait returns its status, another
// unexpected wait result STATUS_UNSUCCESSFUL.
NTSTATUS WaitThreadPoolCompleteExecuting(SystemThreadPool* pool);

// The kind, and the marker its items carry.
extern GvItemKind gvThreadPools;
extern const UCHAR THREAD_POOL_MARKER;

// Registers a pool as an item of "gvThreadPools" under its name.
#define GVI_THREAD_POOL(name, pool) GVI_ITEM((name), &THREAD_POOL_MARKER, &(pool))

// ---- Work items

// A new item with affinity kAnyProcessor and one reference for the caller (obj_release gives it
// back). STATUS_INVALID_PARAMETER without work routine or out pointer.
NTSTATUS AllocateThreadPoolWorkItem(ThreadPoolWorkRoutine work_routine, PVOID context,
                                    ThreadPoolCleanupRoutine cleanup_routine, ULONG64 key, ThreadPoolWorkItem** item);
// The same with room for a context block of `context_size` bytes right after the item's fields;
// the item's context points to it and the caller fills it.
NTSTATUS AllocateThreadPoolWorkItemWithContext(ThreadPoolWorkRoutine work_routine,
                                               ThreadPoolCleanupRoutine cleanup_routine, ULONG64 key,
                                               SIZE_T context_size, ThreadPoolWorkItem** item);

// Whether the item's done event is signalled (tested without waiting).
BOOLEAN IsThreadPoolWorkItemCompleted(ThreadPoolWorkItem* item);
