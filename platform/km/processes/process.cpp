// Processes: the objects, the list of running ones, their user memory (a PEB and process
// parameters), the routines drivers ask about them and the control tests make them with.
//
// A created process holds its thread records and each record its process, so the two stay
// together while either is referenced; ending the process breaks the pair.

#include "km/control/process.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/scheduler.h"
#include "base/text.h"
#include "io/file_object.h"
#include "kernel/round_up.h"
#include "kernel/routine_failure.h"
#include "kernel/zw_routine.h"
#include "km/control/security.h"
#include "km/status.h"
#include "km/system.h"
#include "kprocess.h"
#include "kthread.h"

namespace {

constexpr GENERIC_MAPPING kProcessMapping = {
    STANDARD_RIGHTS_READ | PROCESS_VM_READ | PROCESS_QUERY_INFORMATION,
    STANDARD_RIGHTS_WRITE | PROCESS_CREATE_PROCESS | PROCESS_CREATE_THREAD | PROCESS_VM_OPERATION | PROCESS_VM_WRITE |
        PROCESS_DUP_HANDLE | PROCESS_TERMINATE | PROCESS_SET_QUOTA | PROCESS_SET_INFORMATION | PROCESS_SUSPEND_RESUME,
    STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE, PROCESS_ALL_ACCESS};

OBJECT_TYPE process_type = km::make_object_type<KPROCESS>("Process", &kProcessMapping);
POBJECT_TYPE process_type_pointer = &process_type;

constexpr KPRIORITY kNormalPriority = 8;

// The running processes, each referenced by the list, in the order they started.
std::mutex list_mutex;
std::vector<KPROCESS*> process_list;

// Set by start_processes and cleared by stop_processes before any process is ended.
// current_process falls back to one of these for a thread that has no process of its own. The
// release stores pair with the acquire load there.
std::atomic<KPROCESS*> system_process{nullptr};
std::atomic<KPROCESS*> host_process{nullptr};

// The running process with that ID, referenced; the idle process is not found, as its ID is in
// no table on Windows either.
KPROCESS* reference_running(ULONG_PTR process_id) {
  // The reference is taken while list_mutex is held. end_process erases the process under this
  // same mutex before it drops the list's reference, so a matched process cannot go away between
  // the match and ObReferenceObject.
  std::lock_guard lock(list_mutex);
  for (KPROCESS* process : process_list) {
    // Only the first listed process with the ID is returned.
    if (process->process_id == process_id && process->kind != KPROCESS::Kind::Idle) {
      ObReferenceObject(process);
      return process;
    }
  }
  return nullptr;
}

// The thread of a running created process with that ID, referenced; null when there is none.
KTHREAD* reference_process_thread(ULONG_PTR thread_id) {
  // Takes list_mutex and then each process's own mutex, the same order running_processes uses. The
  // first record whose thread ID matches, in any listed process, is referenced and returned.
  std::lock_guard lock(list_mutex);
  for (KPROCESS* process : process_list) {
    std::lock_guard process_lock(process->mutex);
    for (const KPROCESS::Thread& entry : process->threads) {
      if (entry.thread->thread_id == thread_id) {
        ObReferenceObject(entry.thread);
        return entry.thread;
      }
    }
  }
  return nullptr;
}

// True when one of the process's thread records carries the ID. ZwOpenProcess uses this to check
// that UniqueThread belongs to the process it names.
bool has_thread(KPROCESS& process, ULONG_PTR thread_id) {
  std::lock_guard lock(process.mutex);
  return std::any_of(process.threads.begin(), process.threads.end(),
                     [thread_id](const KPROCESS::Thread& entry) { return entry.thread->thread_id == thread_id; });
}

// The longest text a UNICODE_STRING holds with its terminating zero.
constexpr size_t kMaximumStringUnits = (std::numeric_limits<USHORT>::max() - 1) / sizeof(WCHAR) - 1;

// With a USHORT maximum of 65535, kMaximumStringUnits is 65534 / 2 - 1 = 32766 units. With its
// zero that makes 32767 units, or 65534 bytes, so both Length and MaximumLength fit a USHORT.
bool fits_string(const std::u16string& text) { return text.size() <= kMaximumStringUnits; }

// Environment strings go one after another into a block that a zero string ends, so none may be
// empty or hold a zero.
bool valid_environment(const std::vector<std::u16string>& environment) {
  // An empty list of variables passes.
  return std::none_of(environment.begin(), environment.end(), [](const std::u16string& variable) {
    return variable.empty() || variable.find(u'\0') != std::u16string::npos;
  });
}

// Lays out the PEB, the process parameters, the two strings and the environment block in one
// block of user memory, each part 8-byte aligned.
void build_user_memory(KPROCESS& process, const km::control::ProcessSpec& spec) {
  // Each variable is followed by a zero, and one more zero ends the block. For {"A=1", "B=2"} this
  // gives "A=1\0B=2\0\0": 10 units, or 20 bytes.
  std::u16string environment;
  for (const std::u16string& variable : spec.environment) {
    environment += variable;
    environment += u'\0';
  }
  environment += u'\0';
  if (spec.environment.empty()) environment += u'\0';  // an empty block is still two zeros

  // Every part starts at an 8-byte boundary. For example, a 4-unit image path takes (4 + 1) * 2 =
  // 10 bytes, rounded up to 16, so the command line starts 16 bytes after image_offset.
  const size_t parameters_offset = km::round_up(sizeof(PEB), 8);
  const size_t image_offset = parameters_offset + km::round_up(sizeof(RTL_USER_PROCESS_PARAMETERS), 8);
  const size_t command_offset = image_offset + km::round_up((spec.image_path.size() + 1) * sizeof(WCHAR), 8);
  const size_t environment_offset = command_offset + km::round_up((spec.command_line.size() + 1) * sizeof(WCHAR), 8);
  const size_t environment_bytes = environment.size() * sizeof(WCHAR);
  // The total is rounded up to 8 and divided by 8, so the count is in 8-byte units. The block is
  // zero-filled, and that fill supplies each string's terminating zero, because place copies only
  // the text.
  process.user_memory.assign(km::round_up(environment_offset + environment_bytes, 8) / 8, 0);

  using Strings = km::control::ProcessSpec::ParameterStrings;
  // The PEB sits at offset 0, followed by the parameters at parameters_offset.
  auto* base = reinterpret_cast<UCHAR*>(process.user_memory.data());
  auto* parameters = reinterpret_cast<RTL_USER_PROCESS_PARAMETERS*>(base + parameters_offset);
  // The strings go to user memory, or to a kernel block of the same layout outside it.
  UCHAR* strings_base = base;
  // In OutsideUserMemory mode the two strings are written into a zeroed block of the same size, at
  // the same offsets. The parameters and the environment still live in user memory.
  if (spec.parameter_strings == Strings::OutsideUserMemory) {
    process.outside_user_memory.assign(process.user_memory.size(), 0);
    strings_base = reinterpret_cast<UCHAR*>(process.outside_user_memory.data());
  }
  // Length counts the text bytes and MaximumLength adds the zero. In Offsets mode Buffer holds the
  // string's distance from the parameters. For ImagePathName that is
  // round_up(sizeof(RTL_USER_PROCESS_PARAMETERS), 8).
  auto place = [&](UNICODE_STRING& string, const std::u16string& text, size_t offset) {
    auto* buffer = reinterpret_cast<WCHAR*>(strings_base + offset);
    std::memcpy(buffer, text.data(), text.size() * sizeof(WCHAR));
    string.Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    string.MaximumLength = static_cast<USHORT>(string.Length + sizeof(WCHAR));
    string.Buffer =
        spec.parameter_strings == Strings::Offsets ? reinterpret_cast<PWCH>(offset - parameters_offset) : buffer;
  };
  // Both sizes cover the structure alone; the strings and the environment after it are not
  // counted.
  parameters->MaximumLength = sizeof(RTL_USER_PROCESS_PARAMETERS);
  parameters->Length = sizeof(RTL_USER_PROCESS_PARAMETERS);
  // RTL_USER_PROC_PARAMS_NORMALIZED: the string pointers are addresses, not offsets from the
  // parameters.
  parameters->Flags = spec.parameter_strings == Strings::Offsets ? 0 : 1;
  place(parameters->ImagePathName, spec.image_path, image_offset);
  place(parameters->CommandLine, spec.command_line, command_offset);
  std::memcpy(base + environment_offset, environment.data(), environment_bytes);
  // Environment is always an address inside user memory, whatever the string mode.
  parameters->Environment = base + environment_offset;
  parameters->EnvironmentSize = environment_bytes;

  // The PEB is the start of the block, so peb and user_memory share one address.
  process.peb = reinterpret_cast<PPEB>(base);
  process.peb->ProcessParameters = parameters;
}

// Returns the object with its creation reference, and takes ownership of the token reference
// passed in. Only Host and Created processes get user memory; Idle and System have none built
// here.
KPROCESS* new_process(KPROCESS::Kind kind, ULONG_PTR process_id, bool holds_id, const km::control::ProcessSpec& spec,
                      PACCESS_TOKEN token) {
  auto* process = km::create_object<KPROCESS>(&process_type);
  process->kind = kind;
  process->process_id = process_id;
  process->holds_id = holds_id;
  process->parent_process_id = spec.parent_process_id;
  process->session_id = spec.session_id;
  process->token = token;
  process->image_file_name = spec.image_file_name;
  process->create_time.QuadPart = platform::scheduler().system_time();
  // STATUS_PENDING stays until end_process stores the real status. PsGetProcessExitStatus and
  // basic information report whichever is current.
  process->exit_status.store(STATUS_PENDING);
  if (kind == KPROCESS::Kind::Host || kind == KPROCESS::Kind::Created) build_user_memory(*process, spec);
  return process;
}

// The list takes its own reference before the push; end_process drops it after erasing the entry.
void add_to_list(KPROCESS* process) {
  ObReferenceObject(process);
  std::lock_guard lock(list_mutex);
  process_list.push_back(process);
}

// A process of the system's own, with a SYSTEM token, in session 0. Its ID is the one it must
// have; should a thread still hold it (a host ID configured after threads took it), the thread
// keeps it in the table.
KPROCESS* start_builtin(KPROCESS::Kind kind, ULONG_PTR process_id, std::u16string image_file_name) {
  // holds_id records whether this process reserved the ID itself. Only then does the destructor
  // release it.
  const bool holds_id = km::reserve_client_id(process_id);
  km::control::ProcessSpec spec;
  spec.image_file_name = std::move(image_file_name);
  KPROCESS* process =
      new_process(kind, process_id, holds_id, spec, km::control::create_token(km::control::system_token_spec()));
  add_to_list(process);
  ObDereferenceObject(process);  // the list holds it
  return process;
}

// Registered as PsGetProcessId; it returns the numeric ID cast to a HANDLE.
HANDLE get_process_id(PEPROCESS process) { return reinterpret_cast<HANDLE>(process->process_id); }

// PsReferenceProcessFilePointer: found by name only, as systems before 6 lack it.
NTSTATUS reference_process_file_pointer(PEPROCESS process, PVOID* file_object) {
  // Checks run in this order: IRQL, then the parameters, then any configured failure for the
  // routine, then the image file. On success the caller owns one reference to the file object.
  km::require_passive_level("PsReferenceProcessFilePointer");
  if (process == nullptr || file_object == nullptr) return STATUS_INVALID_PARAMETER;
  const NTSTATUS failure = km::routine_failure("PsReferenceProcessFilePointer");
  if (failure != STATUS_SUCCESS) return failure;
  // A process with no image file, such as a built-in one or one created without image_file, gets
  // STATUS_UNSUCCESSFUL.
  if (process->image_file == nullptr) return STATUS_UNSUCCESSFUL;
  ObReferenceObject(process->image_file);
  *file_object = static_cast<PFILE_OBJECT>(process->image_file);
  return STATUS_SUCCESS;
}

// The start-up race hooks.
std::mutex hooks_mutex;
// run_process_list_hook calls process_list_hook. open_process_hook runs after every ZwOpenProcess
// lookup, with the requested ID. start_processes clears both.
std::function<void()> process_list_hook;
std::function<void(ULONG_PTR)> open_process_hook;

void run_open_process_hook(ULONG_PTR process_id) {
  // The hook is copied under the mutex and called outside it. A hook may therefore set hooks
  // itself without deadlocking on this non-recursive mutex, and a concurrent replacement does not
  // destroy the function while it runs.
  std::function<void(ULONG_PTR)> hook;
  {
    std::lock_guard lock(hooks_mutex);
    hook = open_process_hook;
  }
  if (hook) hook(process_id);
}

// The answer of ProcessImageFileName and ProcessImageFileNameWin32: a UNICODE_STRING followed by
// the zero-terminated text.
NTSTATUS answer_image_name(std::u16string_view name, PVOID buffer, ULONG length, PULONG return_length) {
  // For a 10-unit name, text_bytes is 22 and needed is sizeof(UNICODE_STRING) + 22, which is 38
  // where UNICODE_STRING takes 16 bytes.
  const size_t text_bytes = (name.size() + 1) * sizeof(WCHAR);  // fits: create_process checked it
  const size_t needed = sizeof(UNICODE_STRING) + text_bytes;
  if (length < needed) {
    // When image_name_length_unreported is on, the required length is reported as 0 instead of
    // needed.
    if (return_length != nullptr) *return_length = km::image_name_length_unreported() ? 0 : static_cast<ULONG>(needed);
    return STATUS_INFO_LENGTH_MISMATCH;
  }
  // The text directly follows the UNICODE_STRING, and the answer's Buffer points into the caller's
  // own buffer.
  auto* text = reinterpret_cast<PWCH>(static_cast<UCHAR*>(buffer) + sizeof(UNICODE_STRING));
  // For an empty name only the zero is written, which gives Length 0 and MaximumLength 2.
  if (!name.empty()) std::memcpy(text, name.data(), name.size() * sizeof(WCHAR));
  text[name.size()] = u'\0';
  const UNICODE_STRING answer{static_cast<USHORT>(name.size() * sizeof(WCHAR)), static_cast<USHORT>(text_bytes), text};
  std::memcpy(buffer, &answer, sizeof answer);
  if (return_length != nullptr) *return_length = static_cast<ULONG>(needed);
  return STATUS_SUCCESS;
}

// Registered as PsGetProcessSessionId.
ULONG get_process_session_id(PEPROCESS process) { return process->session_id; }

}  // namespace

// Drops the token and image file references this process owns. The ID is released only when
// holds_id is set, so a built-in process whose ID a thread still held leaves it in the table.
KPROCESS::~KPROCESS() {
  if (token != nullptr) ObDereferenceObject(token);
  if (image_file != nullptr) ObDereferenceObject(image_file);
  if (holds_id) km::release_client_id(process_id);
}

namespace km {

// The attached process wins, then the thread's own process. Otherwise the system or host process
// is chosen by the thread's system flag. That last choice yields null before start_processes or
// after stop_processes.
KPROCESS* current_process() {
  const KTHREAD& thread = current_thread();
  if (thread.attached_process != nullptr) return thread.attached_process;
  if (thread.process != nullptr) return thread.process;
  return (thread.system ? system_process : host_process).load(std::memory_order_acquire);
}

// The hooks are cleared first. Idle, System and Host are then started in that order, which is the
// order running_processes lists them.
void start_processes() {
  {
    std::lock_guard lock(hooks_mutex);
    process_list_hook = nullptr;
    open_process_hook = nullptr;
  }
  start_builtin(KPROCESS::Kind::Idle, kIdleProcessId, u"");
  // start_builtin returns a pointer without a reference of its own, since the list holds the only
  // one.
  system_process.store(start_builtin(KPROCESS::Kind::System, kSystemProcessId, u"System"), std::memory_order_release);
  host_process.store(start_builtin(KPROCESS::Kind::Host, user_process_id(), u"host.exe"), std::memory_order_release);
}

// Snapshots the list under its lock and references each process. end_process erases entries and
// drops the list's reference, so the snapshot keeps every object alive while this loop runs.
void stop_processes(std::vector<std::string>& problems) {
  std::vector<KPROCESS*> processes;
  {
    std::lock_guard lock(list_mutex);
    processes = process_list;
    for (KPROCESS* process : processes) ObReferenceObject(process);
  }
  std::string left;
  size_t count = 0;
  for (KPROCESS* process : processes) {
    // Only Created processes still running count as problems, and each adds a line such as "  1234
    // a.exe". Built-in processes end without a report.
    if (process->kind != KPROCESS::Kind::Created) continue;
    ++count;
    left += "  " + std::to_string(process->process_id) + " " + platform::to_utf8(process->image_file_name) + "\n";
  }
  if (count != 0) problems.push_back(std::to_string(count) + " process(es) still running:\n" + left);
  // These are cleared before any process ends, so current_process stops returning them.
  system_process.store(nullptr, std::memory_order_release);
  host_process.store(nullptr, std::memory_order_release);
  for (KPROCESS* process : processes) {
    // end_process returns at once for a process that is already ending or ended.
    control::end_process(process, STATUS_SUCCESS);
    ObDereferenceObject(process);
  }
}

std::vector<ProcessListEntry> running_processes() {
  std::vector<ProcessListEntry> entries;
  // list_mutex is held for the whole walk, including the running_thread_ids calls.
  std::lock_guard lock(list_mutex);
  for (KPROCESS* process : process_list) {
    ProcessListEntry entry{process->process_id,
                           process->parent_process_id,
                           process->session_id,
                           process->image_file_name,
                           process->create_time,
                           kNormalPriority,
                           {}};
    switch (process->kind) {
      case KPROCESS::Kind::Idle:
        entry.base_priority = 0;
        entry.thread_ids.assign(processor_layout().total, 0);  // one idle thread per processor, ID 0
        break;
      case KPROCESS::Kind::System:
        entry.thread_ids = running_thread_ids(true);
        break;
      case KPROCESS::Kind::Host:
        entry.thread_ids = running_thread_ids(false);
        break;
      // The braces scope the process lock to this case.
      case KPROCESS::Kind::Created: {
        std::lock_guard process_lock(process->mutex);
        for (const KPROCESS::Thread& thread : process->threads) entry.thread_ids.push_back(thread.thread->thread_id);
        break;
      }
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

void run_process_list_hook() {
  std::function<void()> hook;
  {
    std::lock_guard lock(hooks_mutex);
    hook = process_list_hook;
  }
  if (hook) hook();
}

// A thread that already belongs to the process runs body inline. Otherwise the first record not
// marked running is claimed and referenced, body runs as that thread, and the record is freed
// again. With records [running, free], index 1 is used.
void run_on_process_thread(KPROCESS& process, const std::function<void()>& body) {
  if (current_thread().process == &process) {
    body();
    return;
  }
  KTHREAD* thread = nullptr;
  size_t index = 0;
  {
    std::lock_guard lock(process.mutex);
    for (; index < process.threads.size(); ++index) {
      if (!process.threads[index].running) break;
    }
    if (index < process.threads.size()) {
      process.threads[index].running = true;
      thread = process.threads[index].thread;
      ObReferenceObject(thread);
    }
  }
  if (thread == nullptr) {
    // Every thread is busy, or the process has none: a thread of its own serves.
    thread = new_process_thread(&process, allocate_client_id());
    run_as_thread(*thread, body);
    ObDereferenceObject(thread);
    return;
  }
  run_as_thread(*thread, body);
  {
    std::lock_guard lock(process.mutex);
    for (KPROCESS::Thread& entry : process.threads) {
      // The record is found by pointer rather than by index. If the process ended meanwhile, its
      // records were swapped out, so nothing matches.
      if (entry.thread == thread) entry.running = false;
    }
  }
  ObDereferenceObject(thread);
}

void register_process_routines() {
  // Drivers find these three routines by name.
  register_system_routine("PsReferenceProcessFilePointer", reinterpret_cast<void*>(&reference_process_file_pointer));
  register_system_routine("PsGetProcessId", reinterpret_cast<void*>(&get_process_id));
  register_system_routine("PsGetProcessSessionId", reinterpret_cast<void*>(&get_process_session_id));
}

}  // namespace km

namespace km::control {

// Works on a copy of the spec. image_path defaults to image_file, and image_file_name to the part
// after the last backslash; with no backslash, npos + 1 is 0 and the whole path is used.
// "\Device\x\a.exe" gives "a.exe". Every refusal returns null.
PEPROCESS create_process(const ProcessSpec& requested) {
  ProcessSpec spec = requested;
  if (spec.image_path.empty()) spec.image_path = spec.image_file;
  if (spec.image_file_name.empty())
    spec.image_file_name = spec.image_file.substr(spec.image_file.find_last_of(u'\\') + 1);
  if (!fits_string(spec.image_file_name) || !fits_string(spec.image_path) || !fits_string(spec.command_line) ||
      !valid_environment(spec.environment)) {
    return nullptr;
  }
  // A supplied token must be a token object.
  if (spec.token != nullptr && object_type_of(spec.token) != *SeTokenObjectType) return nullptr;
  FileObject* image_file = nullptr;
  // The image file is opened only when one is named; a failed open refuses the spec.
  if (!spec.image_file.empty() && !NT_SUCCESS(open_image_file(spec.image_file, &image_file))) return nullptr;
  if (image_file != nullptr && !fits_string(image_file->names.native)) {
    ObDereferenceObject(image_file);  // its names would not fit the answers that carry them
    return nullptr;
  }

  // Every ID is reserved before anything is made, so a refused spec leaves nothing behind.
  std::vector<ULONG_PTR> reserved;
  auto refuse = [&reserved, image_file]() -> PEPROCESS {
    for (ULONG_PTR id : reserved) release_client_id(id);
    if (image_file != nullptr) ObDereferenceObject(image_file);
    return nullptr;
  };
  // refuse releases every ID reserved so far and the image file reference. At this point no ID has
  // been reserved yet.
  if (spec.process_id != 0 && !reserve_client_id(spec.process_id)) return refuse();
  // reserved[0] is the process ID: either the requested one, reserved just above, or a freshly
  // allocated one.
  reserved.push_back(spec.process_id != 0 ? spec.process_id : allocate_client_id());
  // An explicit list of thread IDs takes precedence over thread_count.
  if (spec.thread_ids.empty()) {
    for (ULONG i = 0; i < spec.thread_count; ++i) reserved.push_back(allocate_client_id());
  } else {
    for (ULONG_PTR id : spec.thread_ids) {
      if (!reserve_client_id(id)) return refuse();
      reserved.push_back(id);
    }
  }

  // A supplied token gets an extra reference, so the caller keeps its own. The process owns this
  // new reference, and its destructor drops it.
  PACCESS_TOKEN token = spec.token;
  if (token != nullptr) {
    ObReferenceObject(token);
  } else {
    token = create_token(system_token_spec());
  }
  // holds_id is true because every ID in reserved was reserved or allocated here.
  KPROCESS* process = new_process(KPROCESS::Kind::Created, reserved[0], true, spec, token);
  // The image file reference taken by open_image_file now belongs to the process.
  process->image_file = image_file;
  for (size_t i = 1; i < reserved.size(); ++i) {
    // Each remaining ID becomes a thread record that starts out not running.
    process->threads.push_back({new_process_thread(process, reserved[i]), false});
  }
  // The list holds the process before creation is announced, so a notify routine that looks up the
  // ID finds it.
  add_to_list(process);
  notify_process_created(*process);
  // The file's native name is preferred to image_path, and nothing is loaded when both are empty.
  // The creation reference goes to the caller.
  if (spec.load_image_at_creation) {
    const std::u16string_view image_name =
        image_file != nullptr ? std::u16string_view(image_file->names.native) : spec.image_path;
    if (!image_name.empty()) load_image(process, image_name);
  }
  return process;
}

void end_process(PEPROCESS process, NTSTATUS exit_status) {
  {
    std::lock_guard lock(process->mutex);
    // ending is set under the lock, so only the first call goes on.
    if (process->ended || process->ending) return;
    process->ending = true;
    process->exit_status.store(exit_status);
  }
  // The process is still found while its exit routines run, as on Windows.
  if (has_process_routines()) run_on_process_thread(*process, [process] { notify_process_exit(*process); });
  std::vector<KPROCESS::Thread> threads;
  {
    std::lock_guard lock(process->mutex);
    process->ended = true;
    // Once the records are swapped out they are empty. Indexed calls then return 0 or false, and
    // add_process_thread refuses because ended is set.
    threads.swap(process->threads);
  }
  {
    std::lock_guard lock(list_mutex);
    std::erase(process_list, process);
  }
  // Each thread is terminated, its impersonation ended and its header set through the scheduler,
  // and only then is the record's reference dropped.
  for (const KPROCESS::Thread& thread : threads) {
    terminate_thread(*thread.thread);
    end_impersonation(*thread.thread);
    platform::scheduler().set(thread.thread->Header);
    ObDereferenceObject(thread.thread);
  }
  ObDereferenceObject(process);  // the list's reference
}

// Returns false only for an ended process. A process still running its exit routines is merely
// ending, so it may load. Image routines, when any exist, run on a process thread.
bool load_image(PEPROCESS process, std::u16string_view image_name) {
  {
    std::lock_guard lock(process->mutex);
    if (process->ended) return false;
  }
  if (has_image_routines()) {
    run_on_process_thread(*process, [process, image_name] { notify_image_load(*process, image_name); });
  }
  return true;
}

void set_process_list_hook(std::function<void()> hook) {
  std::lock_guard lock(hooks_mutex);
  process_list_hook = std::move(hook);
}

void set_open_process_hook(std::function<void(ULONG_PTR process_id)> hook) {
  std::lock_guard lock(hooks_mutex);
  open_process_hook = std::move(hook);
}

// Null for a process without a PEB, such as Idle or System.
PRTL_USER_PROCESS_PARAMETERS process_parameters(PEPROCESS process) {
  return process->peb != nullptr ? process->peb->ProcessParameters : nullptr;
}

ULONG_PTR process_id(PEPROCESS process) { return process->process_id; }

// An index out of range gives 0.
ULONG_PTR process_thread_id(PEPROCESS process, ULONG index) {
  std::lock_guard lock(process->mutex);
  return index < process->threads.size() ? process->threads[index].thread->thread_id : 0;
}

// Only the thread's flag is set; nothing else is changed.
bool mark_thread_terminating(PEPROCESS process, ULONG index) {
  std::lock_guard lock(process->mutex);
  if (index >= process->threads.size()) return false;
  process->threads[index].thread->marked_terminating.store(true);
  return true;
}

bool alert_thread(PEPROCESS process, ULONG index) {
  std::lock_guard lock(process->mutex);
  if (index >= process->threads.size()) return false;
  km::alert_thread(*process->threads[index].thread);
  return true;
}

// The thread is made before the lock is taken. If the process has ended, the thread is dropped and
// no index is returned; otherwise its record's position is the index.
std::optional<ULONG> add_process_thread(PEPROCESS process) {
  KTHREAD* thread = new_process_thread(process, allocate_client_id());
  {
    std::lock_guard lock(process->mutex);
    if (!process->ended) {
      process->threads.push_back({thread, false});
      return static_cast<ULONG>(process->threads.size() - 1);
    }
  }
  ObDereferenceObject(thread);
  return std::nullopt;
}

// Refused when the process has ended, the index is out of range or the thread is already running.
// On success it returns without waiting, and the caller waits on finished.
bool start_in_process(PEPROCESS process, std::function<void()> body, PKEVENT finished, ULONG thread_index) {
  KTHREAD* thread = nullptr;
  {
    std::lock_guard lock(process->mutex);
    if (process->ended || thread_index >= process->threads.size() || process->threads[thread_index].running) {
      return false;
    }
    process->threads[thread_index].running = true;
    thread = process->threads[thread_index].thread;
    ObReferenceObject(thread);  // kept while the body runs, even if the process ends meanwhile
  }
  // The thread is free again before `finished` is set.
  auto free_thread = [process, thread] {
    {
      std::lock_guard lock(process->mutex);
      for (KPROCESS::Thread& entry : process->threads) {
        if (entry.thread == thread) entry.running = false;
      }
    }
    ObDereferenceObject(thread);
  };
  // free_thread clears the running flag by pointer and drops the reference taken above.
  start_as_thread(*thread, std::move(body), free_thread, finished->Header);
  return true;
}

bool run_in_process(PEPROCESS process, const std::function<void()>& body, ULONG thread_index) {
  current_thread();  // the caller waits through the scheduler, so it must be known to it
  KEVENT finished;
  KeInitializeEvent(&finished, NotificationEvent, FALSE);
  // The wrapper refers to body, which outlives it because this call waits below until finished is
  // set.
  if (!start_in_process(process, [&body] { body(); }, &finished, thread_index)) return false;
  platform::Waitable* const objects[] = {&finished.Header};
  // The wait is infinite and on a single object, so All and Any behave alike here.
  platform::scheduler().wait(objects, platform::WaitType::All, platform::Timeout::infinite(), "run_in_process");
  return true;
}

}  // namespace km::control

extern "C" {

// Exported as a pointer to the type pointer, so drivers read *PsProcessType as the process object
// type.
POBJECT_TYPE* PsProcessType = &process_type_pointer;

PEPROCESS PsGetCurrentProcess() { return km::current_process(); }

PEPROCESS IoGetCurrentProcess() { return km::current_process(); }

// Calling above APC_LEVEL bugchecks. An unknown ID, or the idle ID, gives STATUS_INVALID_PARAMETER
// with *process set to null.
NTSTATUS PsLookupProcessByProcessId(HANDLE process_id, PEPROCESS* process) {
  if (KeGetCurrentIrql() > APC_LEVEL) {
    km::bugcheck(IRQL_NOT_LESS_OR_EQUAL, "PsLookupProcessByProcessId above APC_LEVEL", KeGetCurrentIrql());
  }
  if (process == nullptr) return STATUS_INVALID_PARAMETER;
  *process = reference_running(reinterpret_cast<ULONG_PTR>(process_id));
  return *process != nullptr ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NTSTATUS PsLookupThreadByThreadId(HANDLE thread_id, PETHREAD* thread) {
  if (KeGetCurrentIrql() > APC_LEVEL) {
    km::bugcheck(IRQL_NOT_LESS_OR_EQUAL, "PsLookupThreadByThreadId above APC_LEVEL", KeGetCurrentIrql());
  }
  if (thread == nullptr) return STATUS_INVALID_PARAMETER;
  const auto id = reinterpret_cast<ULONG_PTR>(thread_id);
  *thread = reference_process_thread(id);
  // Threads that are in no process's records are searched for among the live threads.
  if (*thread == nullptr) *thread = km::reference_live_thread(id);
  return *thread != nullptr ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

// Requires a client ID and no object name. An unknown process, or a thread ID that is not among
// its records, gives STATUS_INVALID_CID. The open hook runs after every lookup, whatever the
// outcome.
NTSTATUS ZwOpenProcess(PHANDLE process_handle, ACCESS_MASK desired_access, POBJECT_ATTRIBUTES object_attributes,
                       PCLIENT_ID client_id) {
  km::require_passive_level("ZwOpenProcess");
  if (process_handle == nullptr || object_attributes == nullptr) return STATUS_INVALID_PARAMETER;
  if (client_id == nullptr || object_attributes->ObjectName != nullptr) return STATUS_INVALID_PARAMETER_MIX;
  const auto process_id = reinterpret_cast<ULONG_PTR>(client_id->UniqueProcess);
  NTSTATUS status = STATUS_INVALID_CID;
  if (KPROCESS* process = reference_running(process_id); process != nullptr) {
    // held releases the lookup reference when it leaves this scope.
    km::ObjectReference<KPROCESS> held(process);
    if (client_id->UniqueThread == nullptr ||
        has_thread(*process, reinterpret_cast<ULONG_PTR>(client_id->UniqueThread))) {
      *process_handle = km::insert_handle(process, km::granted_access(desired_access, kProcessMapping));
      status = STATUS_SUCCESS;
    }
  }
  run_open_process_hook(process_id);
  return status;
}

// Basic information demands its exact size. The two image name classes take any length and report
// what they need through answer_image_name.
NTSTATUS ZwQueryInformationProcess(HANDLE process_handle, PROCESSINFOCLASS process_information_class,
                                   PVOID process_information, ULONG process_information_length, PULONG return_length) {
  km::require_passive_level("ZwQueryInformationProcess");
  const bool image_name =
      process_information_class == ProcessImageFileName || process_information_class == ProcessImageFileNameWin32;
  if (process_information_class != ProcessBasicInformation && !image_name) return STATUS_INVALID_INFO_CLASS;
  if (!image_name && process_information_length != sizeof(PROCESS_BASIC_INFORMATION)) {
    return STATUS_INFO_LENGTH_MISMATCH;
  }
  // A null buffer with length 0 passes this check, but only for the image name classes, which then
  // answer STATUS_INFO_LENGTH_MISMATCH because 0 is less than needed.
  if (process_information == nullptr && process_information_length != 0) return STATUS_INVALID_PARAMETER;
  km::ObjectReference<KPROCESS> process;
  ACCESS_MASK granted = 0;
  const NTSTATUS status = km::reference_handle(process_handle, &process_type, process, granted);
  if (!NT_SUCCESS(status)) return status;
  // Either query right is enough.
  if ((granted & (PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION)) == 0) return STATUS_ACCESS_DENIED;
  if (image_name) {
    const bool native = process_information_class == ProcessImageFileName;
    const NTSTATUS failure = km::routine_failure(native ? "ProcessImageFileName" : "ProcessImageFileNameWin32");
    if (failure != STATUS_SUCCESS) return failure;
    const km::FileObject* file = process->image_file;
    std::u16string_view name;
    // With no image file the name is empty, and the answer is just an empty zero-terminated
    // string.
    if (file != nullptr) name = native ? file->names.native : file->names.dos;
    return answer_image_name(name, process_information, process_information_length, return_length);
  }
  // The exit status stays STATUS_PENDING until end_process stores the real one. The affinity mask
  // covers every processor of group 0.
  const PROCESS_BASIC_INFORMATION answer{process->exit_status.load(),
                                         process->peb,
                                         km::all_processors_of_group(0).Mask,
                                         kNormalPriority,
                                         process->process_id,
                                         process->parent_process_id};
  std::memcpy(process_information, &answer, sizeof answer);  // the caller's buffer need not be aligned
  if (return_length != nullptr) *return_length = sizeof answer;
  return STATUS_SUCCESS;
}

// Reports STATUS_PENDING until end_process stores the exit status.
NTSTATUS PsGetProcessExitStatus(PEPROCESS process) { return process->exit_status.load(); }

}  // extern "C"
