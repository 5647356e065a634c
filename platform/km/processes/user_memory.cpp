// Attaching to processes and reading their user memory, with faults answered as statuses (see
// km/user_memory.h for why the stand-in has routines of its own there).

#include "km/user_memory.h"

#include <cstring>

#include "km/control/process.h"
#include "km/status.h"
#include "kprocess.h"
#include "kthread.h"

namespace {

// What KAPC_STATE::Process holds when the attach changed nothing: the thread was in the process.
const auto kNothingAttached = reinterpret_cast<PKPROCESS>(1);

// The bug check's text names the calling routine, and its parameter is the current IRQL.
void require_apc_level_at_most(const char* routine) {
  if (KeGetCurrentIrql() > APC_LEVEL) {
    km::bugcheck(IRQL_NOT_LESS_OR_EQUAL, (std::string(routine) + " above APC_LEVEL").c_str(), KeGetCurrentIrql());
  }
}

// The ranges are treated as half-open. For example, [10,14) and [14,16) do not overlap, because 14
// < 14 is false.
bool overlaps(ULONG_PTR first, SIZE_T first_length, ULONG_PTR second, SIZE_T second_length) {
  return first < second + second_length && second < first + first_length;
}

// The process mutex is held so the check does not race fault_user_memory adding ranges. Touching
// any one registered range is enough.
bool faults(KPROCESS& process, ULONG_PTR address, SIZE_T length) {
  std::lock_guard lock(process.mutex);
  for (const auto& [start, range_length] : process.faulting_ranges) {
    if (overlaps(address, length, start, range_length)) return true;
  }
  return false;
}

}  // namespace

namespace km {

// The check avoids computing address + length, which could overflow. With a 64-byte buffer and
// length 16, the offset of address may be at most 48. Any length above 64 fails before the
// subtraction.
bool in_user_memory(const KPROCESS& process, ULONG_PTR address, SIZE_T length) {
  const auto start = reinterpret_cast<ULONG_PTR>(process.user_memory.data());
  const SIZE_T size = process.user_memory.size() * sizeof(ULONGLONG);
  return size != 0 && address >= start && length <= size && address - start <= size - length;
}

}  // namespace km

namespace km::control {

// A range is registered only if it is non-empty and lies wholly inside the process's user memory.
// Ranges are only ever added here.
bool fault_user_memory(PEPROCESS process, const void* address, SIZE_T length) {
  const auto start = reinterpret_cast<ULONG_PTR>(address);
  if (length == 0 || !in_user_memory(*process, start, length)) return false;
  std::lock_guard lock(process->mutex);
  process->faulting_ranges.emplace_back(start, length);
  return true;
}

}  // namespace km::control

extern "C" {

// The state is zeroed, and Process records the previously attached process, or nullptr when there
// was none, so the unstack can restore it. When the target is already current, only the marker is
// stored and the thread is left as it was.
VOID KeStackAttachProcess(PRKPROCESS process, PRKAPC_STATE apc_state) {
  require_apc_level_at_most("KeStackAttachProcess");
  KTHREAD& thread = km::current_thread();
  std::memset(apc_state, 0, sizeof *apc_state);
  if (km::current_process() == process) {
    apc_state->Process = kNothingAttached;
    return;
  }
  apc_state->Process = thread.attached_process;
  thread.attached_process = process;
}

// The state's saved process is restored, which unwinds nested attachments one level per call.
VOID KeUnstackDetachProcess(PRKAPC_STATE apc_state) {
  require_apc_level_at_most("KeUnstackDetachProcess");
  if (apc_state->Process == kNothingAttached) return;
  KTHREAD& thread = km::current_thread();
  if (thread.attached_process == nullptr) {
    km::bugcheck(INVALID_PROCESS_DETACH_ATTEMPT, "KeUnstackDetachProcess without an attached process",
                 reinterpret_cast<ULONG_PTR>(apc_state));
  }
  thread.attached_process = apc_state->Process;
}

NTSTATUS KmProbeForRead(const VOID* address, SIZE_T length, ULONG alignment) {
  require_apc_level_at_most("KmProbeForRead");
  // A zero length succeeds before any check, even for a null or misaligned address.
  if (length == 0) return STATUS_SUCCESS;
  // Only 1, 2, 4, 8 and 16 are accepted as alignments.
  if (alignment == 0 || (alignment & (alignment - 1)) != 0 || alignment > 16) return STATUS_DATATYPE_MISALIGNMENT;
  const auto start = reinterpret_cast<ULONG_PTR>(address);
  if (start % alignment != 0) return STATUS_DATATYPE_MISALIGNMENT;
  const KPROCESS* process = km::current_process();
  // Once attached, current_process() is the attached process, so this checks the attached
  // process's memory.
  return process != nullptr && km::in_user_memory(*process, start, length) ? STATUS_SUCCESS : STATUS_ACCESS_VIOLATION;
}

NTSTATUS KmCopyFromUser(PVOID destination, const VOID* source, SIZE_T length, ULONG alignment) {
  const NTSTATUS status = KmProbeForRead(source, length, alignment);
  if (!NT_SUCCESS(status) || length == 0) return status;
  // Getting here with a non-zero length means the probe found a current process. The fault ranges
  // are then checked before any byte is copied.
  if (faults(*km::current_process(), reinterpret_cast<ULONG_PTR>(source), length)) return STATUS_ACCESS_VIOLATION;
  std::memcpy(destination, source, length);
  return STATUS_SUCCESS;
}

}  // extern "C"
