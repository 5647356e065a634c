// Virtual processors: a configurable number of processors in one or more groups. A thread at
// DISPATCH_LEVEL or above holds its processor alone, so per-processor data touched only at
// DISPATCH_LEVEL is as safe as on Windows.

#include <array>
#include <atomic>

#include "asymmetric_fence.h"
#include "km/bugcheck.h"
#include "km/irql.h"
#include "km/status.h"
#include "processes/kthread.h"

namespace km {
namespace {

// Up to 16 groups of 64, the limits configure_processors enforces.
constexpr ULONG kMaxProcessors = 16 * 64;
// Failed claim attempts made before a thread parks.
constexpr int kSpinsBeforeParking = 200;

// Four processors in one group until configure_processors replaces this.
ProcessorLayout layout = [] {
  ProcessorLayout initial;
  initial.total = 4;
  initial.groups = 1;
  initial.per_group[0] = 4;
  return initial;
}();
// One slot per processor index. A slot is null when the processor is free, otherwise it holds the
// thread that claimed it. Only the first layout.total slots are used.
std::array<std::atomic<KTHREAD*>, kMaxProcessors> owners{};
// Threads parked (or about to park) until a processor is given back.
std::atomic<int> processor_waiters{0};
std::atomic<ULONG> round_robin{0};

// Maps the index to a group and number, then requires the same group and that number's bit in the
// mask. With groups {4, 4}, index 5 is group 1 number 1, so it needs Group 1 and mask bit 1.
bool allowed(const KTHREAD& thread, ULONG index) {
  PROCESSOR_NUMBER number = processor_number(index);
  return number.Group == thread.affinity.Group && ((thread.affinity.Mask >> number.Number) & 1) != 0;
}

// The compare-exchange from null succeeds only when the slot is free. It uses acquire ordering on
// success.
bool try_claim(KTHREAD& thread, ULONG index) {
  KTHREAD* expected = nullptr;
  return owners[index].compare_exchange_strong(expected, &thread, std::memory_order_acquire, std::memory_order_relaxed);
}

// The thread's own processor, where it runs unless that one is held.
bool claim_current(KTHREAD& thread) { return allowed(thread, thread.processor) && try_claim(thread, thread.processor); }

// Tries the current processor first, so a thread stays where it is when it can. Otherwise it takes
// the lowest free allowed index and records it as the thread's processor.
bool claim_any_allowed(KTHREAD& thread) {
  if (claim_current(thread)) return true;
  for (ULONG i = 0; i < layout.total; ++i) {
    if (allowed(thread, i) && try_claim(thread, i)) {
      thread.processor = i;
      return true;
    }
  }
  return false;
}

// Only a snapshot: a slot seen free here may be claimed before this thread tries it.
bool any_allowed_free(const KTHREAD& thread) {
  for (ULONG i = 0; i < layout.total; ++i) {
    if (allowed(thread, i) && owners[i].load() == nullptr) return true;
  }
  return false;
}

// A shift by 64 is undefined for a 64-bit value, so a full group gets all bits set. A count of 4
// gives 0xF.
KAFFINITY group_mask(UCHAR count) { return count >= 64 ? ~KAFFINITY{0} : (KAFFINITY{1} << count) - 1; }

}  // namespace

// Bugchecks on 0 or more than 16 groups, and on a total of 0 or more than 1024 processors.
// Resetting round_robin restarts the rotation at index 0.
void configure_processors(const UCHAR* per_group, USHORT groups) {
  ULONG total = 0;
  for (USHORT g = 0; g < groups; ++g) total += per_group[g];
  if (groups == 0 || groups > 16 || total == 0 || total > kMaxProcessors) {
    bugcheck(MANUALLY_INITIATED_CRASH, "processor configuration out of range");
  }
  // Value-initializing clears the previous sizes, so groups beyond the new count read as 0.
  layout = ProcessorLayout{};
  layout.groups = groups;
  layout.total = total;
  for (USHORT g = 0; g < groups; ++g) layout.per_group[g] = per_group[g];
  round_robin = 0;
}

const ProcessorLayout& processor_layout() { return layout; }

// Adds up the sizes of the earlier groups, then adds number. With {4, 4}, group 1 number 2 gives
// 6. The range is not checked here.
ULONG processor_index(USHORT group, UCHAR number) {
  ULONG index = 0;
  for (USHORT g = 0; g < group; ++g) index += layout.per_group[g];
  return index + number;
}

PROCESSOR_NUMBER processor_number(ULONG index) {
  PROCESSOR_NUMBER number{};
  USHORT group = 0;
  while (group + 1 < layout.groups && index >= layout.per_group[group]) index -= layout.per_group[group++];
  number.Group = group;
  number.Number = static_cast<UCHAR>(index);
  return number;
}

GROUP_AFFINITY all_processors_of_group(USHORT group) {
  GROUP_AFFINITY affinity{};
  affinity.Group = group;
  affinity.Mask = group_mask(layout.per_group[group]);
  return affinity;
}

// Each call takes the next counter value modulo the total, so the calls cycle through 0 to total -
// 1.
ULONG next_processor_round_robin() { return round_robin.fetch_add(1) % layout.total; }

// Out of line, so that the uncontended claim carries none of the parking's set-up.
[[gnu::noinline]] static void wait_for_any_allowed(KTHREAD& thread) {
  // Spins through kSpinsBeforeParking failed claims, then parks. After every wake-up it tries to
  // claim again.
  for (int spin = 0;; ++spin) {
    if (claim_any_allowed(thread)) return;
    if (spin < kSpinsBeforeParking) continue;
    // The waiter count rises before the fence and before the park's check. A releasing thread then
    // either sees the waiter and unparks it, or this thread's check sees the freed slot.
    processor_waiters.fetch_add(1);
    heavy_fence();  // against release_processor's store and load (asymmetric_fence.h)
    platform::scheduler().park(
        &owners, [&] { return !any_allowed_free(thread); }, "a processor held at DISPATCH_LEVEL");
    processor_waiters.fetch_sub(1);
  }
}

// The uncontended claim needs only one compare-exchange. holds_processor is set only once some
// claim has succeeded.
void claim_processor(KTHREAD& thread) {
  if (!claim_current(thread)) wait_for_any_allowed(thread);
  thread.holds_processor = true;
}

void release_processor(KTHREAD& thread) {
  thread.holds_processor = false;
  // Frees the slot first, then looks at the waiter count. Threads are woken only when some thread
  // has counted itself as waiting.
  store_before_loads(owners[thread.processor], nullptr);
  if (processor_waiters.load() > 0) platform::scheduler().unpark_all(&owners);
}

// Moves a thread whose affinity changed onto a processor it may use.
static void follow_affinity(KTHREAD& thread) {
  // Keeps the current processor if it is allowed, otherwise moves to the lowest allowed index. It
  // records the choice but claims nothing.
  if (allowed(thread, thread.processor)) return;
  for (ULONG i = 0; i < layout.total; ++i) {
    if (allowed(thread, i)) {
      thread.processor = i;
      return;
    }
  }
}

static void set_affinity(KTHREAD& thread, const GROUP_AFFINITY& affinity) {
  if (KeGetCurrentIrql() > APC_LEVEL) bugcheck(IRQL_NOT_LESS_OR_EQUAL, "thread affinity changed above APC_LEVEL");
  // Bugchecks if the group is out of range or the mask names none of the group's processors. With
  // a group of 4, a mask of 0x30 bugchecks here.
  if (affinity.Group >= layout.groups || (affinity.Mask & group_mask(layout.per_group[affinity.Group])) == 0) {
    bugcheck(0x3 /* INVALID_AFFINITY_SET */, "affinity names no active processor", affinity.Mask, affinity.Group);
  }
  thread.affinity = affinity;
  // Drops bits beyond the group's processors, so a mask of 0x1F with 4 processors is stored as
  // 0xF.
  thread.affinity.Mask &= group_mask(layout.per_group[affinity.Group]);
  follow_affinity(thread);
}

GROUP_AFFINITY pin_thread(KTHREAD& thread, ULONG index) {
  if (thread.irql > APC_LEVEL) bugcheck(IRQL_NOT_LESS_OR_EQUAL, "thread affinity changed above APC_LEVEL");
  const GROUP_AFFINITY previous = thread.affinity;
  // Group 0 with only bit index set. The previous affinity is returned so unpin_thread can restore
  // it.
  thread.affinity = GROUP_AFFINITY{KAFFINITY{1} << index, 0, {}};
  thread.processor = index;
  return previous;
}

void unpin_thread(KTHREAD& thread, const GROUP_AFFINITY& previous) {
  thread.affinity = previous;
  follow_affinity(thread);
}

}  // namespace km

extern "C" {

ULONG KeGetCurrentProcessorNumberEx(PPROCESSOR_NUMBER number) {
  // The processor recorded for the thread, whether or not the thread currently holds it.
  ULONG index = km::current_thread().processor;
  if (number != nullptr) *number = km::processor_number(index);
  return index;
}

ULONG KeGetCurrentProcessorNumber() { return KeGetCurrentProcessorNumberEx(nullptr); }

USHORT KeQueryActiveGroupCount() { return km::layout.groups; }

// Returns the configured group count, the same value as the active count.
USHORT KeQueryMaximumGroupCount() { return km::layout.groups; }

ULONG KeQueryActiveProcessorCountEx(USHORT group_number) {
  if (group_number == ALL_PROCESSOR_GROUPS) return km::layout.total;
  return group_number < km::layout.groups ? km::layout.per_group[group_number] : 0;
}

ULONG KeQueryActiveProcessorCount(PKAFFINITY active_processors) {
  if (active_processors != nullptr) *active_processors = KeQueryActiveProcessors();
  return km::layout.total;
}

// Covers group 0 only.
KAFFINITY KeQueryActiveProcessors() { return km::group_mask(km::layout.per_group[0]); }

KAFFINITY KeQueryGroupAffinity(USHORT group_number) {
  return group_number < km::layout.groups ? km::group_mask(km::layout.per_group[group_number]) : 0;
}

ULONG KeGetProcessorIndexFromNumber(PPROCESSOR_NUMBER number) {
  if (number == nullptr || number->Group >= km::layout.groups ||
      number->Number >= km::layout.per_group[number->Group]) {
    // Returned for a null number, an unknown group, or a number beyond its group's size.
    return 0xFFFFFFFF;  // INVALID_PROCESSOR_INDEX
  }
  return km::processor_index(number->Group, number->Number);
}

NTSTATUS KeGetProcessorNumberFromIndex(ULONG index, PPROCESSOR_NUMBER number) {
  if (number == nullptr || index >= km::layout.total) return STATUS_INVALID_PARAMETER;
  *number = km::processor_number(index);
  return STATUS_SUCCESS;
}

KAFFINITY KeSetSystemAffinityThreadEx(KAFFINITY affinity) {
  KTHREAD& thread = km::current_thread();
  // The old mask can be returned only when the thread is in group 0. Otherwise this returns 0.
  KAFFINITY previous = thread.affinity.Group == 0 ? thread.affinity.Mask : 0;
  GROUP_AFFINITY wanted{};
  // The requested affinity is always in group 0.
  wanted.Mask = affinity;
  km::set_affinity(thread, wanted);
  return previous;
}

VOID KeRevertToUserAffinityThreadEx(KAFFINITY affinity) {
  KTHREAD& thread = km::current_thread();
  // Zero means restore the thread's user_affinity.
  if (affinity == 0) {
    km::set_affinity(thread, thread.user_affinity);
    return;
  }
  GROUP_AFFINITY wanted{};
  wanted.Mask = affinity;
  km::set_affinity(thread, wanted);
}

VOID KeSetSystemGroupAffinityThread(PGROUP_AFFINITY affinity, PGROUP_AFFINITY previous) {
  KTHREAD& thread = km::current_thread();
  // Records the affinity before the change, so a caller can pass it to
  // KeRevertToUserGroupAffinityThread later.
  if (previous != nullptr) *previous = thread.affinity;
  km::set_affinity(thread, *affinity);
}

VOID KeRevertToUserGroupAffinityThread(PGROUP_AFFINITY previous) { km::set_affinity(km::current_thread(), *previous); }

}  // extern "C"
