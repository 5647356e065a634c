// The utilities' two modules and the system queries they keep. Kernel mode: the set-ups run at
// PASSIVE_LEVEL during start-up, one at a time; the facts are read without locks afterwards.

#include "common/utils.h"

#include <bit>

#include "common/auto_init.h"
#include "km/irql.h"
#include "km/rtl.h"
#include "km/status.h"
#include "km/time.h"

namespace {

// Above this many processors, or with more than one group, a processor's number within its group
// no longer fits the 64 per-processor slots of an allocator's cache page.
constexpr ULONG kMaxProcessorsForPerCpuCaches = 64;

// What a process that never started the driver knows: the clean-ups return here, so a driver
// started again in the same process (a test's next kernel) asks the system afresh.
struct StartFacts {
  ULONG64 start_tick_count = 0;
  RTL_OSVERSIONINFOW os_version{};
  bool os_version_loaded = false;
};

struct ProcessorFacts {
  bool known = false;
  USHORT active_group_count = 1;
  ULONG active_processor_count = 1;
  bool per_cpu_caches_allowed = false;
};

StartFacts start_facts;
ProcessorFacts processor_facts;

using QueryActiveGroupCountRoutine = USHORT (*)();
using QueryActiveProcessorCountExRoutine = ULONG (*)(USHORT group_number);

// Systems without processor groups have one group, the processors of the affinity mask.
USHORT single_group() { return 1; }

ULONG processors_without_groups(USHORT group_number) {
  if (group_number != 0 && group_number != ALL_PROCESSOR_GROUPS) return 0;
  return static_cast<ULONG>(std::popcount(KeQueryActiveProcessors()));
}

}  // namespace

GVI_MODULE("Initialize_Utils_Early", nullptr, Initialize_Utils_Early, "Cleanup_Utils_Early", Cleanup_Utils_Early);
GVI_MODULE("Initialize_Utils", nullptr, Initialize_Utils, "Cleanup_Utils", Cleanup_Utils);

NTSTATUS Initialize_Utils_Early() {
  start_facts.start_tick_count = CurrentTickCount();
  GetOsVersionInfo();
  return STATUS_SUCCESS;
}

// The last clean-up of every unload, once nothing of the driver runs any more. It forgets the
// processor facts too: the allocators' set-up fixes them early, and a start that fails before
// Initialize_Utils's turn never runs Cleanup_Utils.
VOID Cleanup_Utils_Early() {
  start_facts = StartFacts{};
  processor_facts = ProcessorFacts{};
}

NTSTATUS Initialize_Utils() {
  if (processor_facts.known) return STATUS_SUCCESS;
  GetOsVersionInfo();
  auto query_group_count =
      reinterpret_cast<QueryActiveGroupCountRoutine>(GetSystemRoutineByName(u"KeQueryActiveGroupCount"));
  auto query_processor_count =
      reinterpret_cast<QueryActiveProcessorCountExRoutine>(GetSystemRoutineByName(u"KeQueryActiveProcessorCountEx"));
  if (query_group_count == nullptr) query_group_count = single_group;
  if (query_processor_count == nullptr) query_processor_count = processors_without_groups;
  processor_facts.active_group_count = query_group_count();
  processor_facts.active_processor_count = query_processor_count(ALL_PROCESSOR_GROUPS);
  processor_facts.per_cpu_caches_allowed = processor_facts.active_group_count <= 1 &&
                                           processor_facts.active_processor_count <= kMaxProcessorsForPerCpuCaches;
  processor_facts.known = true;
  return STATUS_SUCCESS;
}

// The next start asks the system again. The facts themselves stay until Cleanup_Utils_Early:
// modules started before this one still allocate, on other threads too, until they have cleaned
// up.
VOID Cleanup_Utils() { processor_facts.known = false; }

PVOID GetSystemRoutineByName(PCWSTR name) {
  UNICODE_STRING routine_name;
  RtlInitUnicodeString(&routine_name, name);
  return MmGetSystemRoutineAddress(&routine_name);
}

const RTL_OSVERSIONINFOW* GetOsVersionInfo() {
  if (!start_facts.os_version_loaded) {
    start_facts.os_version.dwOSVersionInfoSize = sizeof start_facts.os_version;
    RtlGetVersion(&start_facts.os_version);
    start_facts.os_version_loaded = true;
  }
  return &start_facts.os_version;
}

ULONG64 GetDriverStartTickCount() { return start_facts.start_tick_count; }

ULONG64 CurrentTickCount() {
  LARGE_INTEGER ticks;
  KeQueryTickCount(&ticks);
  return static_cast<ULONG64>(ticks.QuadPart);
}

ULONG64 TicksFromInterval(ULONG64 interval) {
  const ULONG64 increment = KeQueryTimeIncrement();
  return (interval + increment - 1) / increment;
}

USHORT GetActiveProcessorGroupCount() { return processor_facts.active_group_count; }

ULONG GetActiveProcessorCount() { return processor_facts.active_processor_count; }

BOOLEAN PerCpuCachesAllowed() { return processor_facts.per_cpu_caches_allowed ? TRUE : FALSE; }

ULONG GetCurrentProcessorNumberInGroup() {
  PROCESSOR_NUMBER number;
  KeGetCurrentProcessorNumberEx(&number);
  return number.Number;
}
