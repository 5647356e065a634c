// ZwQuerySystemInformation: one handler per class answered, found in a small table, and the
// process list in the x64 layout of SYSTEM_PROCESS_INFORMATION (the fixed-size classes are
// fixed_size_classes.cpp's).

#include <atomic>
#include <cstring>

#include "fixed_size_classes.h"
#include "kernel/routine_failure.h"
#include "kernel/zw_routine.h"
#include "km/control/system.h"
#include "km/status.h"
#include "km/system.h"
#include "module_list.h"
#include "processes/kprocess.h"

namespace {

// Control switches read on each query: one makes the session class fail outright, and the other
// makes a short process-list buffer report a needed length of zero.
std::atomic<bool> session_class_refused{false};
std::atomic<bool> needed_length_unreported{false};

// Rounds up to a multiple; for example, round_up(508, 8) is (508 + 7) / 8 * 8 = 512.
constexpr size_t round_up(size_t value, size_t multiple) { return (value + multiple - 1) / multiple * multiple; }

// The image name follows the thread entries with its terminating zero; the idle process has none.
size_t name_bytes(const km::ProcessListEntry& process) {
  return process.image_file_name.empty() ? 0 : (process.image_file_name.size() + 1) * sizeof(WCHAR);
}

// Entries are padded to 8 bytes so each following entry starts aligned; taking the fixed part as
// 256 bytes and each thread entry as 80, a process with three threads named a.exe takes 256 + 240
// + 12 = 508, padded to 512.
size_t entry_length(const km::ProcessListEntry& process) {
  return round_up(sizeof(SYSTEM_PROCESS_INFORMATION) + process.thread_ids.size() * sizeof(SYSTEM_THREAD_INFORMATION) +
                      name_bytes(process),
                  8);
}

void write_entry(const km::ProcessListEntry& process, bool last, UCHAR* buffer) {
  const size_t length = entry_length(process);
  // Zeroing the whole padded length first leaves every field not set below, the name's terminator
  // and the padding at zero.
  std::memset(buffer, 0, length);
  UCHAR* name =
      buffer + sizeof(SYSTEM_PROCESS_INFORMATION) + process.thread_ids.size() * sizeof(SYSTEM_THREAD_INFORMATION);
  SYSTEM_PROCESS_INFORMATION entry{};
  // The last entry ends the chain with 0; every other entry points just past its own padded
  // length, which is where the next entry is written.
  entry.NextEntryOffset = last ? 0 : static_cast<ULONG>(length);
  entry.NumberOfThreads = static_cast<ULONG>(process.thread_ids.size());
  entry.CreateTime = process.create_time;
  if (!process.image_file_name.empty()) {
    entry.ImageName.Length = static_cast<USHORT>(process.image_file_name.size() * sizeof(WCHAR));
    entry.ImageName.MaximumLength = static_cast<USHORT>(entry.ImageName.Length + sizeof(WCHAR));
    // The name's Buffer points into the caller's buffer just after the thread entries, so the list
    // needs no storage of its own.
    entry.ImageName.Buffer = reinterpret_cast<PWCH>(name);
    std::memcpy(name, process.image_file_name.data(), entry.ImageName.Length);
  }
  entry.BasePriority = process.base_priority;
  entry.UniqueProcessId = reinterpret_cast<HANDLE>(process.process_id);
  entry.InheritedFromUniqueProcessId = reinterpret_cast<HANDLE>(process.parent_process_id);
  entry.SessionId = process.session_id;
  std::memcpy(buffer, &entry, sizeof entry);  // the caller's buffer need not be aligned

  UCHAR* thread_entry = buffer + sizeof entry;
  for (ULONG_PTR thread_id : process.thread_ids) {
    SYSTEM_THREAD_INFORMATION thread{};
    // Each thread entry takes the process's creation time and priority, because the list entry
    // carries none per thread.
    thread.CreateTime = process.create_time;
    thread.ClientId = {reinterpret_cast<HANDLE>(process.process_id), reinterpret_cast<HANDLE>(thread_id)};
    thread.Priority = process.base_priority;
    thread.BasePriority = process.base_priority;
    std::memcpy(thread_entry, &thread, sizeof thread);
    thread_entry += sizeof thread;
  }
}

// The running processes, or those of one session, into the buffer; the size protocol of both
// process classes.
NTSTATUS write_process_list(const ULONG* session_id, PVOID buffer, ULONG length, PULONG return_length) {
  std::vector<km::ProcessListEntry> processes = km::running_processes();
  km::run_process_list_hook();  // what changes now is missing from this answer, as on Windows
  // The filter runs on the snapshot, so the needed length counts only the chosen session's
  // entries.
  if (session_id != nullptr) {
    std::erase_if(processes,
                  [session_id](const km::ProcessListEntry& entry) { return entry.session_id != *session_id; });
  }
  size_t needed = 0;
  for (const km::ProcessListEntry& process : processes) needed += entry_length(process);
  // A null buffer counts as too short, whatever length comes with it, and nothing is written on
  // this path.
  if (length < needed || buffer == nullptr) {
    // The switch zeroes only this failure report; the success path below still reports the full
    // length.
    if (return_length != nullptr) *return_length = needed_length_unreported.load() ? 0 : static_cast<ULONG>(needed);
    return STATUS_INFO_LENGTH_MISMATCH;
  }
  auto* next = static_cast<UCHAR*>(buffer);
  for (size_t i = 0; i < processes.size(); ++i) {
    // Entries are written back to back, each at the previous entry's padded length, matching the
    // NextEntryOffset that write_entry sets.
    write_entry(processes[i], i + 1 == processes.size(), next);
    next += entry_length(processes[i]);
  }
  if (return_length != nullptr) *return_length = static_cast<ULONG>(needed);
  return STATUS_SUCCESS;
}

NTSTATUS process_information(PVOID buffer, ULONG length, PULONG return_length) {
  return write_process_list(nullptr, buffer, length, return_length);
}

NTSTATUS session_process_information(PVOID buffer, ULONG length, PULONG return_length) {
  // The checks run in this order: the refused switch, then the request's exact size, then null;
  // none of them touches return_length.
  if (session_class_refused.load()) return STATUS_ACCESS_VIOLATION;
  if (length != sizeof(SYSTEM_SESSION_PROCESS_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
  if (buffer == nullptr) return STATUS_INVALID_PARAMETER;
  SYSTEM_SESSION_PROCESS_INFORMATION request;
  // The request is copied out with memcpy, so the caller's buffer need not be aligned; its inner
  // buffer and size then go through the same size protocol as the plain class.
  std::memcpy(&request, buffer, sizeof request);
  return write_process_list(&request.SessionId, request.Buffer, request.SizeOfBuf, return_length);
}

// Binds the class into a function with the table's signature, so each fixed-size class gets its
// own table entry.
template <SYSTEM_INFORMATION_CLASS kClass>
NTSTATUS fixed_size_information(PVOID buffer, ULONG length, PULONG return_length) {
  return km::fixed_size_class_information(kClass, buffer, length, return_length);
}

struct InformationClass {
  SYSTEM_INFORMATION_CLASS information_class;
  NTSTATUS (*answer)(PVOID buffer, ULONG length, PULONG return_length);
};

constexpr InformationClass kInformationClasses[] = {
    {SystemPerformanceInformation, &fixed_size_information<SystemPerformanceInformation>},
    {SystemTimeOfDayInformation, &fixed_size_information<SystemTimeOfDayInformation>},
    {SystemInterruptInformation, &fixed_size_information<SystemInterruptInformation>},
    {SystemExceptionInformation, &fixed_size_information<SystemExceptionInformation>},
    {SystemLookasideInformation, &fixed_size_information<SystemLookasideInformation>},
    {SystemModuleInformation, &km::module_information},
    {SystemProcessInformation, &process_information},
    {SystemSessionProcessInformation, &session_process_information},
};

}  // namespace

namespace km::control {

void set_session_process_information_refused(bool refused) { session_class_refused.store(refused); }

void set_process_information_length_unreported(bool unreported) { needed_length_unreported.store(unreported); }

}  // namespace km::control

extern "C" {

NTSTATUS ZwQuerySystemInformation(SYSTEM_INFORMATION_CLASS system_information_class, PVOID system_information,
                                  ULONG system_information_length, PULONG return_length) {
  // The level check runs before anything else, including the failure switch.
  km::require_passive_level("ZwQuerySystemInformation");
  if (system_information_class == SystemProcessInformation ||
      system_information_class == SystemSessionProcessInformation) {
    // One failure key covers both process-list classes and is consulted before dispatch, so even
    // the size question fails.
    const NTSTATUS failure = km::routine_failure("SystemProcessInformation");
    if (failure != STATUS_SUCCESS) return failure;
  }
  // A linear search of the small table; a class absent from it gets STATUS_INVALID_INFO_CLASS
  // without any buffer access.
  for (const InformationClass& entry : kInformationClasses) {
    if (entry.information_class == system_information_class) {
      return entry.answer(system_information, system_information_length, return_length);
    }
  }
  return STATUS_INVALID_INFO_CLASS;
}

}  // extern "C"
