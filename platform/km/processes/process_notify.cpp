// Process notifications: the creation and exit routines (plain and extended) and the image-load
// routines drivers register, called as Windows calls them: creation on the creating thread,
// exit and image loads on a thread of the process concerned, each at PASSIVE_LEVEL.
//
// Routines are called outside the tables' lock, in the order they were registered, each taken
// from a copy of the table made when the notification began.

#include <algorithm>
#include <mutex>
#include <string>

#include "io/file_object.h"
#include "kernel/routine_failure.h"
#include "kernel/zw_routine.h"
#include "km/control/process.h"
#include "km/status.h"
#include "km/system.h"
#include "kprocess.h"
#include "kthread.h"

namespace {

// Windows keeps 64 routines of each kind.
constexpr size_t kMaximumRoutines = 64;

// One creation routine, plain or extended, in one table as Windows keeps them.
struct CreationRoutine {
  PCREATE_PROCESS_NOTIFY_ROUTINE plain;
  PCREATE_PROCESS_NOTIFY_ROUTINE_EX extended;
  bool operator==(const CreationRoutine&) const = default;
};

std::mutex routines_mutex;
std::vector<CreationRoutine> creation_routines;
std::vector<PLOAD_IMAGE_NOTIFY_ROUTINE> image_routines;

// Where every image is said to be mapped; the size of every image.
constexpr ULONG_PTR kImageBase = 0x00007FF600000000;
constexpr SIZE_T kImageSize = 0x10000;

std::vector<CreationRoutine> creation_routines_now() {
  std::lock_guard lock(routines_mutex);
  return creation_routines;
}

// What PsSetCreateProcessNotifyRoutine and its extended form do, the routine named `name`.
NTSTATUS set_creation_routine(const char* name, const CreationRoutine& routine, BOOLEAN remove) {
  km::require_passive_level(name);
  if (routine.plain == nullptr && routine.extended == nullptr) return STATUS_INVALID_PARAMETER;
  if (remove == FALSE) {
    const NTSTATUS failure = km::routine_failure(name);
    if (failure != STATUS_SUCCESS) return failure;
  }
  std::lock_guard lock(routines_mutex);
  auto found = std::find(creation_routines.begin(), creation_routines.end(), routine);
  if (remove != FALSE) {
    if (found == creation_routines.end()) return STATUS_PROCEDURE_NOT_FOUND;
    creation_routines.erase(found);
    return STATUS_SUCCESS;
  }
  if (found != creation_routines.end() || creation_routines.size() == kMaximumRoutines) {
    return STATUS_INVALID_PARAMETER;
  }
  creation_routines.push_back(routine);
  return STATUS_SUCCESS;
}

// PsSetCreateProcessNotifyRoutineEx: found by name only, as systems before 6.0 SP1 lack it.
NTSTATUS set_create_process_notify_routine_ex(PCREATE_PROCESS_NOTIFY_ROUTINE_EX notify_routine, BOOLEAN remove) {
  return set_creation_routine("PsSetCreateProcessNotifyRoutineEx", {nullptr, notify_routine}, remove);
}

// PsRemoveLoadImageNotifyRoutine: found by name only, as systems before 5.1 lack it.
NTSTATUS remove_load_image_notify_routine(PLOAD_IMAGE_NOTIFY_ROUTINE notify_routine) {
  km::require_passive_level("PsRemoveLoadImageNotifyRoutine");
  std::lock_guard lock(routines_mutex);
  auto found = std::find(image_routines.begin(), image_routines.end(), notify_routine);
  if (found == image_routines.end()) return STATUS_PROCEDURE_NOT_FOUND;
  image_routines.erase(found);
  return STATUS_SUCCESS;
}

// Calls every creation routine with what it takes about `process`: create, or the exit.
void call_creation_routines(KPROCESS& process, PPS_CREATE_NOTIFY_INFO info) {
  const auto process_id = reinterpret_cast<HANDLE>(process.process_id);
  const auto parent_id = reinterpret_cast<HANDLE>(process.parent_process_id);
  for (const CreationRoutine& routine : creation_routines_now()) {
    if (routine.plain != nullptr) {
      routine.plain(parent_id, process_id, info != nullptr ? TRUE : FALSE);
    } else {
      routine.extended(&process, process_id, info);
    }
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
      km::bugcheck(IRQL_NOT_LESS_OR_EQUAL, "a process notify routine returned above PASSIVE_LEVEL", KeGetCurrentIrql());
    }
  }
}

}  // namespace

namespace km {

void notify_process_created(KPROCESS& process) {
  if (!has_process_routines()) return;
  require_passive_level("process creation");
  const KTHREAD& creator = current_thread();
  // The creation-time name of the image: its DOS name in the \??\ form.
  UNICODE_STRING image_name{};
  std::u16string image_text;
  if (process.image_file != nullptr) {
    const std::u16string& dos = process.image_file->names.dos;
    image_text = dos.starts_with(u"\\\\") ? u"\\??\\UNC\\" + dos.substr(2) : u"\\??\\" + dos;
    image_name = {static_cast<USHORT>(image_text.size() * sizeof(WCHAR)),
                  static_cast<USHORT>(image_text.size() * sizeof(WCHAR)), image_text.data()};
  }
  // The command line as the parameters hold it; offsets in parameters not normalized count from
  // the parameters.
  UNICODE_STRING command_line{};
  if (process.peb != nullptr) {
    RTL_USER_PROCESS_PARAMETERS& parameters = *process.peb->ProcessParameters;
    command_line = parameters.CommandLine;
    if ((parameters.Flags & 1) == 0) {
      command_line.Buffer = reinterpret_cast<PWCH>(reinterpret_cast<UCHAR*>(&parameters) +
                                                   reinterpret_cast<ULONG_PTR>(command_line.Buffer));
    }
  }
  PS_CREATE_NOTIFY_INFO info{};
  info.Size = sizeof info;
  info.FileOpenNameAvailable = process.image_file != nullptr ? 1 : 0;
  info.ParentProcessId = reinterpret_cast<HANDLE>(process.parent_process_id);
  info.CreatingThreadId = {reinterpret_cast<HANDLE>(process_id_of(creator)),
                           reinterpret_cast<HANDLE>(creator.thread_id)};
  info.FileObject = process.image_file;
  info.ImageFileName = process.image_file != nullptr ? &image_name : nullptr;
  info.CommandLine = process.peb != nullptr ? &command_line : nullptr;
  info.CreationStatus = STATUS_SUCCESS;
  call_creation_routines(process, &info);
}

void notify_process_exit(KPROCESS& process) { call_creation_routines(process, nullptr); }

void notify_image_load(KPROCESS& process, std::u16string_view image_name) {
  std::vector<PLOAD_IMAGE_NOTIFY_ROUTINE> routines;
  {
    std::lock_guard lock(routines_mutex);
    routines = image_routines;
  }
  std::u16string text(image_name);
  for (PLOAD_IMAGE_NOTIFY_ROUTINE routine : routines) {
    UNICODE_STRING name{static_cast<USHORT>(text.size() * sizeof(WCHAR)),
                        static_cast<USHORT>(text.size() * sizeof(WCHAR)), text.data()};
    IMAGE_INFO info{};
    info.ImageBase = reinterpret_cast<PVOID>(kImageBase);
    info.ImageSize = kImageSize;
    routine(&name, reinterpret_cast<HANDLE>(process.process_id), &info);
  }
}

bool has_process_routines() {
  std::lock_guard lock(routines_mutex);
  return !creation_routines.empty();
}

bool has_image_routines() {
  std::lock_guard lock(routines_mutex);
  return !image_routines.empty();
}

void stop_process_notifications(std::vector<std::string>& problems) {
  std::lock_guard lock(routines_mutex);
  if (!creation_routines.empty()) {
    problems.push_back(std::to_string(creation_routines.size()) + " process notify routine(s) still registered");
  }
  if (!image_routines.empty()) {
    problems.push_back(std::to_string(image_routines.size()) + " image-load notify routine(s) still registered");
  }
  creation_routines.clear();
  image_routines.clear();
}

void register_process_notify_routines() {
  register_system_routine("PsSetCreateProcessNotifyRoutineEx",
                          reinterpret_cast<void*>(&set_create_process_notify_routine_ex));
  register_system_routine("PsRemoveLoadImageNotifyRoutine", reinterpret_cast<void*>(&remove_load_image_notify_routine));
}

}  // namespace km

extern "C" {

NTSTATUS PsSetCreateProcessNotifyRoutine(PCREATE_PROCESS_NOTIFY_ROUTINE notify_routine, BOOLEAN remove) {
  return set_creation_routine("PsSetCreateProcessNotifyRoutine", {notify_routine, nullptr}, remove);
}

NTSTATUS PsSetLoadImageNotifyRoutine(PLOAD_IMAGE_NOTIFY_ROUTINE notify_routine) {
  km::require_passive_level("PsSetLoadImageNotifyRoutine");
  if (notify_routine == nullptr) return STATUS_INVALID_PARAMETER;
  const NTSTATUS failure = km::routine_failure("PsSetLoadImageNotifyRoutine");
  if (failure != STATUS_SUCCESS) return failure;
  std::lock_guard lock(routines_mutex);
  if (std::find(image_routines.begin(), image_routines.end(), notify_routine) != image_routines.end() ||
      image_routines.size() == kMaximumRoutines) {
    return STATUS_INVALID_PARAMETER;
  }
  image_routines.push_back(notify_routine);
  return STATUS_SUCCESS;
}

}  // extern "C"
