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

ULONG64 start_tick_count = 0;
RTL_OSVERSIONINFOW os_version{};
bool os_version_loaded = false;

bool processor_facts_known = false;
USHORT active_group_count = 1;
ULONG active_processor_count = 1;
bool per_cpu_caches_allowed = false;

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
  LARGE_INTEGER ticks;
  KeQueryTickCount(&ticks);
  start_tick_count = static_cast<ULONG64>(ticks.QuadPart);
  GetOsVersionInfo();
  return STATUS_SUCCESS;
}

VOID Cleanup_Utils_Early() {}

NTSTATUS Initialize_Utils() {
  if (processor_facts_known) return STATUS_SUCCESS;
  GetOsVersionInfo();
  auto query_group_count =
      reinterpret_cast<QueryActiveGroupCountRoutine>(GetSystemRoutineByName(u"KeQueryActiveGroupCount"));
  auto query_processor_count = reinterpret_cast<QueryActiveProcessorCountExRoutine>(
      GetSystemRoutineByName(u"KeQueryActiveProcessorCountEx"));
  if (query_group_count == nullptr) query_group_count = single_group;
  if (query_processor_count == nullptr) query_processor_count = processors_without_groups;
  active_group_count = query_group_count();
  active_processor_count = query_processor_count(ALL_PROCESSOR_GROUPS);
  per_cpu_caches_allowed = active_group_count <= 1 && active_processor_count <= kMaxProcessorsForPerCpuCaches;
  processor_facts_known = true;
  return STATUS_SUCCESS;
}

VOID Cleanup_Utils() {}

PVOID GetSystemRoutineByName(PCWSTR name) {
  UNICODE_STRING routine_name;
  RtlInitUnicodeString(&routine_name, name);
  return MmGetSystemRoutineAddress(&routine_name);
}

const RTL_OSVERSIONINFOW* GetOsVersionInfo() {
  if (!os_version_loaded) {
    os_version.dwOSVersionInfoSize = sizeof os_version;
    RtlGetVersion(&os_version);
    os_version_loaded = true;
  }
  return &os_version;
}

ULONG64 GetDriverStartTickCount() { return start_tick_count; }

USHORT GetActiveProcessorGroupCount() { return active_group_count; }

ULONG GetActiveProcessorCount() { return active_processor_count; }

BOOLEAN PerCpuCachesAllowed() { return per_cpu_caches_allowed ? TRUE : FALSE; }

ULONG GetCurrentProcessorNumberInGroup() {
  PROCESSOR_NUMBER number;
  KeGetCurrentProcessorNumberEx(&number);
  return number.Number;
}
