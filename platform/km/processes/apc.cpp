// Kernel APCs: queued to a thread, run in it at APC_LEVEL the next time it passes through the
// kernel below APC_LEVEL (a wait, a lowering of the IRQL to PASSIVE_LEVEL, an alertable wait it
// idles in), run down when it exits first.

#include "km/apc.h"

#include "km/bugcheck.h"
#include "km/irql.h"
#include "km/pool.h"
#include "km/system.h"
#include "kthread.h"

namespace {

using KernelRoutine = VOID (*)(PKAPC apc, PKNORMAL_ROUTINE* normal_routine, PVOID* normal_context,
                               PVOID* system_argument1, PVOID* system_argument2);
using RundownRoutine = VOID (*)(PKAPC apc);

constexpr UCHAR kApcObject = 18;  // the dispatcher's type number of an APC

enum ApcRoutine { kKernel = 0, kRundown = 1, kNormal = 2 };

// Takes the first APC off the thread's queue, or with `special_only` the first special one (no
// normal routine); null when there is none, an empty queue also clearing what says APCs are
// pending.
PKAPC take_first(KTHREAD& thread, bool special_only = false) {
  std::lock_guard lock(thread.apc_mutex);
  if (IsListEmpty(&thread.apc_queue)) {
    thread.apc_pending.store(false, std::memory_order_relaxed);
    if (!thread.terminating.load()) platform::scheduler().reset(thread.apc_event);
    return nullptr;
  }
  for (PLIST_ENTRY entry = thread.apc_queue.Flink; entry != &thread.apc_queue; entry = entry->Flink) {
    PKAPC apc = CONTAINING_RECORD(entry, KAPC, ApcListEntry);
    if (special_only && apc->Reserved[kNormal] != nullptr) continue;
    RemoveEntryList(entry);
    apc->Inserted = FALSE;
    return apc;
  }
  return nullptr;
}

// What an APC runs with, copied off it before its kernel routine, which may free it.
struct ApcCall {
  KernelRoutine kernel;
  PKNORMAL_ROUTINE normal;
  PVOID normal_context;
  PVOID argument1;
  PVOID argument2;
};

ApcCall call_of(PKAPC apc) {
  return {reinterpret_cast<KernelRoutine>(apc->Reserved[kKernel]),
          reinterpret_cast<PKNORMAL_ROUTINE>(apc->Reserved[kNormal]), apc->NormalContext, apc->SystemArgument1,
          apc->SystemArgument2};
}

// As Windows does for an APC that never ran: its rundown routine, or, without one, the APC goes
// back to the pool it must then have come from.
void run_down(PKAPC apc) {
  auto rundown = reinterpret_cast<RundownRoutine>(apc->Reserved[kRundown]);
  if (rundown != nullptr) {
    rundown(apc);
  } else {
    ExFreePool(apc);
  }
}

size_t run_down_queue(KTHREAD& thread, bool exiting) {
  if (exiting) {
    std::lock_guard lock(thread.apc_mutex);
    thread.apc_refused = true;
  }
  size_t count = 0;
  while (PKAPC apc = take_first(thread)) {
    run_down(apc);
    ++count;
  }
  return count;
}

VOID initialize_apc(PKAPC apc, PKTHREAD thread, int environment, KernelRoutine kernel_routine,
                    RundownRoutine rundown_routine, PKNORMAL_ROUTINE normal_routine, KPROCESSOR_MODE mode,
                    PVOID normal_context) {
  *apc = KAPC{};
  apc->Type = kApcObject;
  apc->Size = sizeof(KAPC);
  apc->Thread = thread;
  apc->ApcStateIndex = static_cast<CCHAR>(environment);
  apc->Reserved[kKernel] = reinterpret_cast<PVOID>(kernel_routine);
  apc->Reserved[kRundown] = reinterpret_cast<PVOID>(rundown_routine);
  apc->Reserved[kNormal] = reinterpret_cast<PVOID>(normal_routine);
  // Without a normal routine the APC is a special kernel APC: kernel mode, no context.
  apc->ApcMode = normal_routine != nullptr ? mode : KernelMode;
  apc->NormalContext = normal_routine != nullptr ? normal_context : nullptr;
}

// FALSE when the APC is already queued, has no thread or kernel routine, is a user-mode APC (the
// stand-in runs no user mode), or when its thread is exiting.
BOOLEAN insert_queue_apc(PKAPC apc, PVOID system_argument1, PVOID system_argument2, KPRIORITY) {
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
    km::bugcheck(IRQL_NOT_LESS_OR_EQUAL, "KeInsertQueueApc above DISPATCH_LEVEL", KeGetCurrentIrql());
  }
  if (apc == nullptr || apc->Thread == nullptr || apc->Reserved[kKernel] == nullptr || apc->ApcMode != KernelMode) {
    return FALSE;
  }
  KTHREAD& target = *apc->Thread;
  {
    std::lock_guard lock(target.apc_mutex);
    if (apc->Inserted || target.apc_refused) return FALSE;
    apc->SystemArgument1 = system_argument1;
    apc->SystemArgument2 = system_argument2;
    apc->Inserted = TRUE;
    InsertTailList(&target.apc_queue, &apc->ApcListEntry);
    target.apc_pending.store(true, std::memory_order_relaxed);
    platform::scheduler().set(target.apc_event);
  }
  // Queued to itself below APC_LEVEL, the thread takes the APC at once, as Windows does.
  KTHREAD& self = km::current_thread();
  if (&self == &target) km::deliver_apcs(self);
  return TRUE;
}

}  // namespace

namespace km {

void deliver_apcs(KTHREAD& thread) {
  if (thread.irql != PASSIVE_LEVEL || !thread.apc_pending.load(std::memory_order_relaxed)) return;
  // A guarded region holds off every kernel APC, a critical region the normal ones; leaving the
  // last region delivers what waited.
  if (thread.guarded_regions != 0) return;
  while (PKAPC apc = take_first(thread, thread.critical_regions != 0)) {
    ApcCall call = call_of(apc);
    change_irql(thread, APC_LEVEL);
    call.kernel(apc, &call.normal, &call.normal_context, &call.argument1, &call.argument2);
    if (thread.irql != APC_LEVEL) {
      bugcheck(IRQL_NOT_LESS_OR_EQUAL, "an APC's kernel routine returned at another IRQL", thread.irql, APC_LEVEL);
    }
    change_irql(thread, PASSIVE_LEVEL);
    if (call.normal != nullptr) call.normal(call.normal_context, call.argument1, call.argument2);
  }
}

size_t run_down_apcs_at_exit(KTHREAD& thread) { return run_down_queue(thread, true); }

size_t run_down_queued_apcs(KTHREAD& thread) { return run_down_queue(thread, false); }

void terminate_thread(KTHREAD& thread) {
  bool exits = false;
  {
    std::lock_guard lock(thread.apc_mutex);
    thread.terminating.store(true);
    platform::scheduler().set(thread.apc_event);
    exits = !thread.running_body;
  }
  if (exits) run_down_apcs_at_exit(thread);
}

void enter_body(KTHREAD& thread) {
  std::lock_guard lock(thread.apc_mutex);
  thread.running_body = true;
}

void leave_body(KTHREAD& thread) {
  bool exits = false;
  {
    std::lock_guard lock(thread.apc_mutex);
    thread.running_body = false;
    exits = thread.terminating.load();
  }
  if (exits) run_down_apcs_at_exit(thread);
}

void register_apc_routines() {
  register_system_routine("KeInitializeApc", reinterpret_cast<void*>(&initialize_apc));
  register_system_routine("KeInsertQueueApc", reinterpret_cast<void*>(&insert_queue_apc));
}

}  // namespace km
