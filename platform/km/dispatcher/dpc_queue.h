// The per-processor DPC queues and the kernel worker thread that drains each of them.
#pragma once

#include "base/scheduler.h"
#include "km/timer.h"

namespace km {

// The processor a DPC runs on: its target, or the processor of the thread queueing it.
ULONG dpc_processor(const KDPC& dpc);
// Starts the processor's DPC worker if it is not running yet. Must not be called under the
// scheduler lock.
void ensure_dpc_worker(ULONG processor);
BOOLEAN insert_dpc(KDPC& dpc, PVOID argument1, PVOID argument2, ULONG processor, const platform::Locked& locked);
// Stops every DPC worker once its queue is empty (kernel shutdown).
void stop_dpc_workers();

}  // namespace km
