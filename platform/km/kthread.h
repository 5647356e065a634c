// The kernel's record of a thread (the body of a thread object) and of the virtual processors.
#pragma once

#include <atomic>
#include <string>

#include "km/dispatcher.h"
#include "km/irql.h"
#include "km/thread.h"

struct KTHREAD {
  DISPATCHER_HEADER Header;  // signalled when the thread ends; waits take the object's address
  ULONG_PTR process_id = 0;
  ULONG_PTR thread_id = 0;
  bool system = false;          // created by PsCreateSystemThread, or one of the kernel's own
  bool kernel_worker = false;   // the kernel's own (DPC threads): never reported as left running
  std::string name;
  KIRQL irql = PASSIVE_LEVEL;
  ULONG processor = 0;          // index of the current processor
  bool holds_processor = false;  // at DISPATCH_LEVEL or above
  GROUP_AFFINITY affinity{};
  GROUP_AFFINITY user_affinity{};
  LONG spin_locks_held = 0;
  KPRIORITY priority = 8;
  PKSTART_ROUTINE start_routine = nullptr;
  PVOID start_context = nullptr;
  NTSTATUS exit_status = 0;
};

namespace km {

// The calling thread's record; a thread the kernel has not seen yet (a test's or a program's
// own thread) is adopted as a thread of the host's user process.
KTHREAD& current_thread();

// Creates a thread of the kernel's own that runs `body`; returns the thread object with one
// reference for the caller.
KTHREAD* start_kernel_worker(std::string name, ULONG processor, void (*body)(void*), void* context);

// System threads created through PsCreateSystemThread that have not ended.
size_t live_system_thread_count();
std::string describe_live_system_threads();

// --- virtual processors
struct ProcessorLayout {
  ULONG total = 0;
  USHORT groups = 0;
  UCHAR per_group[16] = {};
};
void configure_processors(const UCHAR* per_group, USHORT groups);
const ProcessorLayout& processor_layout();
ULONG processor_index(USHORT group, UCHAR number);
PROCESSOR_NUMBER processor_number(ULONG index);
// Takes a processor the thread may run on, exclusively; parks while all of them are held.
void claim_processor(KTHREAD& thread);
void release_processor(KTHREAD& thread);
// Gives an unbound thread its starting processor.
ULONG next_processor_round_robin();
GROUP_AFFINITY all_processors_of_group(USHORT group);

ULONG_PTR user_process_id();

}  // namespace km
