/*
 * Starts Windows programs as host processes. CreateProcessW records the request, resolves the
 * program to a host path and spawns it. The child gets the whole command line as one argument, and
 * its environment holds the sandbox root and the descriptor number of an idle pipe. A detached
 * watch thread per child marks the process idle at each byte the child writes through report_idle.
 * When the pipe closes, that thread reaps the child, stores its exit code, signals the waitable
 * and marks the process ended. ProcessObject::before_wait holds any waiter until the child is idle
 * or ended.
 */
#include "um/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/sandbox.h"
#include "base/text.h"
#include "host_path.h"
#include "sync_objects.h"
#include "um/control/threads.h"
#include "um/last_error.h"
#include "um/synch.h"

extern char** environ;

namespace um {
namespace {

// The descriptor number the child's end of the idle pipe gets.
constexpr int kChildIdleFd = 1023;

// Both returned handles and the watch thread share one instance. idle, ended, exit_code and
// terminated_with change only under mutex, and changed is notified each time idle or ended turns
// true.
struct ProcessObject : SyncObject {
  std::mutex mutex;
  std::condition_variable changed;
  pid_t pid = 0;
  bool idle = false;
  bool ended = false;
  DWORD exit_code = STILL_ACTIVE;
  // TerminateProcess sets this before its kill; when present, it replaces whatever status waitpid
  // reports.
  std::optional<DWORD> terminated_with;

  // idle is never cleared, so once the child has reported idle, no later wait is held here.
  void before_wait() override {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return idle || ended; });
  }
};

// Reads the child's idle reports until the pipe closes, then reaps it.
void watch(const std::shared_ptr<ProcessObject>& process, int idle_fd) {
  char byte = 0;
  for (;;) {
    // The loop ends on end of file or on an error other than EINTR. End of file comes once no
    // write end is open, and the parent closes its own copy right after spawning.
    const ssize_t got = ::read(idle_fd, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    std::lock_guard lock(process->mutex);
    process->idle = true;
    process->changed.notify_all();
  }
  ::close(idle_fd);
  int status = 0;
  while (::waitpid(process->pid, &status, 0) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(process->mutex);
    if (process->terminated_with) {
      process->exit_code = *process->terminated_with;
    } else if (WIFEXITED(status)) {
      process->exit_code = static_cast<DWORD>(WEXITSTATUS(status));
    } else {
      // A child ended by a signal gets 0xC0000000 plus the signal number; for example, signal 11
      // gives 0xC000000B.
      process->exit_code = 0xC0000000u + static_cast<DWORD>(WTERMSIG(status));
    }
  }
  // Signalled before a waiter held in before_wait() is let go, so its wait finds the end.
  platform::scheduler().set(process->waitable);
  // ended is set last, so TerminateProcess and before_wait return only after exit_code and the
  // waitable are final.
  std::lock_guard lock(process->mutex);
  process->ended = true;
  process->changed.notify_all();
}

struct Launches {
  std::mutex mutex;
  std::vector<control::LaunchedProcess> all;
};
Launches& launches() {
  // The object is never destroyed, so calls made during static destruction still find it.
  static Launches* const recorded = new Launches;
  return *recorded;
}

}  // namespace
}  // namespace um

namespace um::control {

std::vector<LaunchedProcess> launched_processes() {
  std::lock_guard lock(um::launches().mutex);
  return um::launches().all;
}

void forget_launched_processes() {
  std::lock_guard lock(um::launches().mutex);
  um::launches().all.clear();
}

void report_idle() {
  // The variable is present in children that CreateProcessW starts; without it, this call does
  // nothing.
  const char* fd = std::getenv("NP_UM_IDLE_FD");
  if (fd == nullptr) return;
  // Write errors are ignored; each byte that arrives makes the parent's watch thread mark the
  // process idle.
  const char byte = 'i';
  (void)!::write(std::atoi(fd), &byte, 1);
}

}  // namespace um::control

extern "C" {

BOOL CreateProcessW(LPCWSTR application_name, LPWSTR command_line, LPSECURITY_ATTRIBUTES /*process_attributes*/,
                    LPSECURITY_ATTRIBUTES /*thread_attributes*/, BOOL inherit_handles, DWORD creation_flags,
                    LPVOID environment, LPCWSTR current_directory, LPSTARTUPINFOW /*startup_info*/,
                    LPPROCESS_INFORMATION process_information) {
  um::enter_stand_in_call();
  if (application_name == nullptr || process_information == nullptr) {
    return um::fail_with(ERROR_INVALID_PARAMETER);
  }
  // A custom environment block or directory fails before anything is recorded.
  if (environment != nullptr || current_directory != nullptr) return um::fail_with(ERROR_NOT_SUPPORTED);
  {
    // The launch is recorded before the program is checked, so launched_processes also lists
    // launches that fail below. inherit_handles and creation_flags are used only in this record.
    std::lock_guard lock(um::launches().mutex);
    um::launches().all.push_back({application_name, command_line != nullptr ? command_line : u"",
                                  inherit_handles != FALSE, creation_flags});
  }
  DWORD error = ERROR_SUCCESS;
  const std::optional<std::filesystem::path> program = um::host_path(application_name, error);
  if (!program) return um::fail_with(error);
  std::error_code ignored;
  // The order of the checks picks the error: a missing folder first, then a missing file, then a
  // file that can't be run or is a folder.
  if (!std::filesystem::is_directory(program->parent_path(), ignored)) return um::fail_with(ERROR_PATH_NOT_FOUND);
  if (!std::filesystem::exists(*program, ignored)) return um::fail_with(ERROR_FILE_NOT_FOUND);
  if (::access(program->c_str(), X_OK) != 0 || std::filesystem::is_directory(*program, ignored)) {
    return um::fail_with(ERROR_ACCESS_DENIED);
  }

  int idle_pipe[2];
  // O_CLOEXEC keeps both ends out of anything exec'd; only the dup2 below hands the child its end,
  // at kChildIdleFd.
  if (::pipe2(idle_pipe, O_CLOEXEC) != 0) return um::fail_with(ERROR_NOT_ENOUGH_MEMORY);
  const std::string line = platform::to_utf8(command_line != nullptr ? std::u16string_view(command_line) : u"");
  // These two come first, and inherited copies of the same names are dropped, so a child that
  // launches again passes on its own values.
  std::vector<std::string> variables = {"NP_UM_SANDBOX_ROOT=" + platform::sandbox()->root().string(),
                                        "NP_UM_IDLE_FD=" + std::to_string(um::kChildIdleFd)};
  std::vector<char*> env;
  for (std::string& variable : variables) env.push_back(variable.data());
  for (char** inherited = environ; *inherited != nullptr; ++inherited) {
    const std::string_view text(*inherited);
    if (!text.starts_with("NP_UM_SANDBOX_ROOT=") && !text.starts_with("NP_UM_IDLE_FD=")) env.push_back(*inherited);
  }
  env.push_back(nullptr);
  std::string path = program->string();
  std::string argument = line;
  // argv[0] is the host path, and the whole command line goes unsplit as argv[1].
  char* argv[] = {path.data(), argument.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, idle_pipe[1], um::kChildIdleFd);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, env.data());
  // Next the parent closes its write end, so the watch thread sees end of file once the child's
  // copy closes.
  posix_spawn_file_actions_destroy(&actions);
  ::close(idle_pipe[1]);
  if (spawned != 0) {
    ::close(idle_pipe[0]);
    // An ENOENT from posix_spawn gives ERROR_FILE_NOT_FOUND; any other failure gives
    // ERROR_ACCESS_DENIED.
    return um::fail_with(spawned == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
  }
  auto process = std::make_shared<um::ProcessObject>();
  platform::init_waitable(process->waitable, platform::WaitableKind::Notification, 0);
  // pid is set before the watch thread starts, because that thread reads it without the lock.
  process->pid = pid;
  std::thread([process, fd = idle_pipe[0]] { um::watch(process, fd); }).detach();
  process_information->dwProcessId = static_cast<DWORD>(pid);
  // The thread ID is the pid too, and both handles name the same object, so a wait on hThread ends
  // when the process does.
  process_information->dwThreadId = static_cast<DWORD>(pid);
  process_information->hProcess = reinterpret_cast<HANDLE>(um::insert_sync_object(process));
  process_information->hThread = reinterpret_cast<HANDLE>(um::insert_sync_object(process));
  return TRUE;
}

BOOL TerminateProcess(HANDLE process, UINT exit_code) {
  um::enter_stand_in_call();
  const std::shared_ptr<um::ProcessObject> object = um::find_sync_object<um::ProcessObject>(process);
  if (!object) return FALSE;
  std::unique_lock lock(object->mutex);
  // A second call, or one made after the child ended, fails and leaves the exit code unchanged.
  if (object->ended || object->terminated_with) return um::fail_with(ERROR_ACCESS_DENIED);
  // The code is set under the lock before the kill, so watch stores it instead of one derived from
  // the signal.
  object->terminated_with = exit_code;
  ::kill(object->pid, SIGKILL);
  // The wait releases the lock so watch can finish; when this returns TRUE, the exit code is
  // already final.
  object->changed.wait(lock, [&] { return object->ended; });
  return TRUE;
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exit_code) {
  um::enter_stand_in_call();
  const std::shared_ptr<um::ProcessObject> object = um::find_sync_object<um::ProcessObject>(process);
  if (!object) return FALSE;
  if (exit_code == nullptr) return um::fail_with(ERROR_INVALID_PARAMETER);
  std::lock_guard lock(object->mutex);
  *exit_code = object->exit_code;
  return TRUE;
}

}  // extern "C"
