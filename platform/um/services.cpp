// The service side of the service manager: the dispatcher, its control relay (a plain thread that
// takes controls from the manager's socket and signals), its handler thread (a thread of the
// stand-in, which checks each control and calls the service's handler) and the status reports.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/scheduler.h"
#include "base/service_table.h"
#include "base/text.h"
#include "service_manager.h"
#include "sync_objects.h"
#include "um/control/services.h"
#include "um/synch.h"
#include "um/winsvc.h"

namespace um {
namespace {

// A control on its way from the relay to the handler thread. The relay blocks on answer's future
// and sends the result back over the connection.
struct PendingControl {
  DWORD control;
  std::promise<DWORD> answer;
};

// Shared by the dispatcher's threads for the life of one StartServiceCtrlDispatcherW call. The
// handler thread gets a raw pointer to it, and the same pointer serves as the
// SERVICE_STATUS_HANDLE.
struct Dispatcher {
  // Replaced by service_settings before any use.
  platform::services::ServiceTable table{""};
  std::string name;
  bool started_by_manager = false;
  // Atomic so that close_ready's exchange lets only one caller close it.
  std::atomic<int> ready_fd{-1};  // closed once the service left START_PENDING

  std::mutex mutex;
  LPHANDLER_FUNCTION_EX handler = nullptr;  // under mutex
  LPVOID context = nullptr;                 // under mutex
  // Empty until the first SetServiceStatus; until then deliver treats the service as
  // START_PENDING.
  std::optional<SERVICE_STATUS> current;    // under mutex
  std::deque<std::shared_ptr<PendingControl>> queue;  // under mutex
  // Set only after the relay has ended. From then on, enqueue answers ERROR_SERVICE_NOT_ACTIVE at
  // once, and the handler thread exits when the queue is empty.
  bool ending = false;                      // under mutex
  // Set once per queued control. The handler thread drains the whole queue before it waits, so
  // controls that share one wake-up are not lost.
  platform::Waitable queued{};              // signalled with each control queued

  // The socket the manager connects to.
  int listener = -1;
  int wake[2] = {-1, -1};  // the dispatcher ends the relay through it
};

std::mutex dispatcher_mutex;
// At most one per process, because StartServiceCtrlDispatcherW refuses a second.
std::shared_ptr<Dispatcher> running_dispatcher;  // under dispatcher_mutex

std::mutex settings_mutex;
std::filesystem::path manager_table;  // under settings_mutex
// A non-empty manager_name makes this process's dispatcher use manager_table instead of the
// environment.
std::string manager_name;             // under settings_mutex
// What service_table_path returns when it is set.
std::filesystem::path client_table;   // under settings_mutex
// Any value other than ERROR_SUCCESS makes every RegisterServiceCtrlHandlerExW fail with that
// value.
std::atomic<DWORD> failing_registrations{ERROR_SUCCESS};

// Written by the signal handler, read by the relay.
std::atomic<int> signal_pipe_write{-1};

// Returns a copy, which keeps the dispatcher alive for the caller even if the dispatcher ends
// meanwhile.
std::shared_ptr<Dispatcher> current_dispatcher() {
  std::lock_guard lock(dispatcher_mutex);
  return running_dispatcher;
}

// Does nothing but one write, which may be called from a signal handler. The relay turns the byte
// into SERVICE_CONTROL_SHUTDOWN.
void on_stop_signal(int /*signal*/) {
  const int fd = signal_pipe_write.load();
  const char byte = 1;
  if (fd >= 0) [[maybe_unused]] ssize_t ignored = ::write(fd, &byte, 1);
}

// The accept bit a control needs; 0 for a control no bit admits.
DWORD accept_bit(DWORD control) {
  // PAUSE and CONTINUE share one bit, and so do the four NETBIND controls.
  switch (control) {
    case SERVICE_CONTROL_STOP:
      return SERVICE_ACCEPT_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
      return SERVICE_ACCEPT_PAUSE_CONTINUE;
    case SERVICE_CONTROL_SHUTDOWN:
      return SERVICE_ACCEPT_SHUTDOWN;
    case SERVICE_CONTROL_PARAMCHANGE:
      return SERVICE_ACCEPT_PARAMCHANGE;
    case SERVICE_CONTROL_NETBINDADD:
    case SERVICE_CONTROL_NETBINDREMOVE:
    case SERVICE_CONTROL_NETBINDENABLE:
    case SERVICE_CONTROL_NETBINDDISABLE:
      return SERVICE_ACCEPT_NETBINDCHANGE;
    case SERVICE_CONTROL_HARDWAREPROFILECHANGE:
      return SERVICE_ACCEPT_HARDWAREPROFILECHANGE;
    case SERVICE_CONTROL_POWEREVENT:
      return SERVICE_ACCEPT_POWEREVENT;
    case SERVICE_CONTROL_SESSIONCHANGE:
      return SERVICE_ACCEPT_SESSIONCHANGE;
    case SERVICE_CONTROL_PRESHUTDOWN:
      return SERVICE_ACCEPT_PRESHUTDOWN;
    default:
      return 0;
  }
}

// The check of winsvc.h's table, then the handler.
DWORD deliver(Dispatcher& dispatcher, DWORD control) {
  // The handler and context are copied under the mutex and called without it. This lets a handler
  // call SetServiceStatus, which takes the same mutex.
  LPHANDLER_FUNCTION_EX handler = nullptr;
  LPVOID context = nullptr;
  {
    std::lock_guard lock(dispatcher.mutex);
    handler = dispatcher.handler;
    context = dispatcher.context;
    const DWORD state = dispatcher.current ? dispatcher.current->dwCurrentState : SERVICE_START_PENDING;
    const DWORD accepted = dispatcher.current ? dispatcher.current->dwControlsAccepted : 0;
    // INTERROGATE and the user-defined range 128 to 255 pass whatever the state and the accepted
    // controls.
    const bool always = control == SERVICE_CONTROL_INTERROGATE || (control >= 128 && control <= 255);
    if (!always) {
      // Other controls are checked in order: pending state, then stopped, then the accept bit. For
      // example, STOP sent to a running service whose accepted controls lack SERVICE_ACCEPT_STOP
      // gets ERROR_INVALID_SERVICE_CONTROL.
      if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
      if (state == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
      const DWORD bit = accept_bit(control);
      if (bit == 0 || (accepted & bit) == 0) return ERROR_INVALID_SERVICE_CONTROL;
    }
  }
  // Without a registered handler, even an always-passing control is refused.
  if (handler == nullptr) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  // The handler's return value becomes the control's answer.
  return handler(control, 0, nullptr, context);
}

// An answer is always coming for the returned control: after ending it is set here, so waiting on
// it never blocks.
std::shared_ptr<PendingControl> enqueue(Dispatcher& dispatcher, DWORD control) {
  auto pending = std::make_shared<PendingControl>();
  pending->control = control;
  {
    std::lock_guard lock(dispatcher.mutex);
    if (dispatcher.ending) {
      pending->answer.set_value(ERROR_SERVICE_NOT_ACTIVE);
      return pending;
    }
    dispatcher.queue.push_back(pending);
  }
  // Signalled after the lock is released.
  platform::scheduler().set(dispatcher.queued);
  return pending;
}

// Started through _beginthreadex so that the scheduler knows it and it can wait on queued. The
// queue is emptied before ending is honoured, so every control queued before ending gets its
// answer.
unsigned handler_thread(void* argument) {
  Dispatcher& dispatcher = *static_cast<Dispatcher*>(argument);
  for (;;) {
    std::shared_ptr<PendingControl> next;
    {
      std::lock_guard lock(dispatcher.mutex);
      if (!dispatcher.queue.empty()) {
        next = dispatcher.queue.front();
        dispatcher.queue.pop_front();
      } else if (dispatcher.ending) {
        return 0;
      }
    }
    if (next) {
      next->answer.set_value(deliver(dispatcher, next->control));
      continue;
    }
    platform::Waitable* const objects[] = {&dispatcher.queued};
    platform::scheduler().wait(objects, platform::WaitType::Any, platform::Timeout::infinite(), "service controls");
  }
}

// The relay: controls from the manager's connections and stop signals, until the dispatcher wakes
// it to end. Never known to the scheduler: it only waits for the host.
void relay(Dispatcher& dispatcher, int signals) {
  for (;;) {
    // Without a signal pipe, the third slot is left out of the poll.
    pollfd watched[3] = {{dispatcher.wake[0], POLLIN, 0}, {dispatcher.listener, POLLIN, 0}, {signals, POLLIN, 0}};
    const int count = signals >= 0 ? 3 : 2;
    if (::poll(watched, count, -1) < 0) {
      // Interrupted by a signal, so it polls again.
      if (errno == EINTR) continue;
      return;
    }
    // wake is checked first, so ending wins over pending signals and connections.
    if (watched[0].revents != 0) return;
    if (count == 3 && (watched[2].revents & POLLIN) != 0) {
      char byte = 0;
      // The pipe is non-blocking, so a read can come back empty. Each byte read becomes one
      // shutdown control.
      if (::read(signals, &byte, 1) == 1) enqueue(dispatcher, SERVICE_CONTROL_SHUTDOWN);
    }
    if ((watched[1].revents & POLLIN) == 0) continue;
    const int connection = ::accept4(dispatcher.listener, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept just returns to polling.
    if (connection < 0) continue;
    if (const std::optional<uint32_t> control = platform::services::take_control(connection)) {
      // The relay waits here for the handler thread's answer, so connections are served one at a
      // time. A handler that does not return holds up the next connection and also the
      // dispatcher's end, which joins the relay.
      platform::services::answer_control(connection, enqueue(dispatcher, *control)->answer.get_future().get());
    }
    ::close(connection);
  }
}

// Lives on the stack of StartServiceCtrlDispatcherW, which waits for the thread before returning.
struct ServiceMainCall {
  LPSERVICE_MAIN_FUNCTIONW routine;
  std::u16string name;
};

unsigned service_main_thread(void* argument) {
  auto* call = static_cast<ServiceMainCall*>(argument);
  // argv holds just the service name and a null terminator, so argc is 1.
  LPWSTR argv[] = {call->name.data(), nullptr};
  call->routine(1, argv);
  return 0;
}

// Where this process's service comes from: a test's choice, else the manager's environment.
bool service_settings(Dispatcher& dispatcher) {
  {
    std::lock_guard lock(settings_mutex);
    // A test's set_service_manager wins, and it does not count as started by the manager.
    if (!manager_name.empty()) {
      dispatcher.table = platform::services::ServiceTable(manager_table);
      dispatcher.name = manager_name;
      return true;
    }
  }
  const char* table = std::getenv(platform::services::kTableVariable);
  const char* name = std::getenv(platform::services::kNameVariable);
  // Both variables must be set and non-empty.
  if (table == nullptr || name == nullptr || *table == '\0' || *name == '\0') return false;
  dispatcher.table = platform::services::ServiceTable(table);
  dispatcher.name = name;
  // Only this path allows a table entry with pid 0, and only this path installs the stop-signal
  // handlers.
  dispatcher.started_by_manager = true;
  if (const char* ready = std::getenv(platform::services::kReadyVariable)) {
    // The fd number comes from the environment, and FD_CLOEXEC keeps it out of processes this one
    // starts.
    dispatcher.ready_fd = std::atoi(ready);
    ::fcntl(dispatcher.ready_fd.load(), F_SETFD, FD_CLOEXEC);
  }
  return true;
}

// Only the first call gets the fd, so the byte is written at most once. The byte is written only
// for a reported state; otherwise the fd is just closed.
void close_ready(Dispatcher& dispatcher, bool reported) {
  const int fd = dispatcher.ready_fd.exchange(-1);
  if (fd < 0) return;
  const char byte = 1;
  if (reported) [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
  ::close(fd);
}

DWORD listen_for_controls(Dispatcher& dispatcher, std::string& socket_name) {
  dispatcher.listener = platform::services::listen_for_controls(dispatcher.name, socket_name);
  // On a failed pipe the listener is closed again, so the failure leaves neither descriptor open.
  if (dispatcher.listener < 0) return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
  if (::pipe2(dispatcher.wake, O_CLOEXEC) != 0) {
    ::close(dispatcher.listener);
    return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
  }
  return ERROR_SUCCESS;
}

}  // namespace

// A test's table wins over the environment. The result is nullopt when the environment names no
// table or an empty one.
std::optional<std::filesystem::path> service_table_path() {
  {
    std::lock_guard lock(settings_mutex);
    if (!client_table.empty()) return client_table;
  }
  const char* table = std::getenv(platform::services::kTableVariable);
  if (table == nullptr || *table == '\0') return std::nullopt;
  return std::filesystem::path(table);
}

}  // namespace um

namespace um::control {

// An empty path gives the lookup back to the environment.
void set_service_table(const std::filesystem::path& table) {
  std::lock_guard lock(um::settings_mutex);
  um::client_table = table;
}

// Also sets the client table, so client calls in this process read the table the dispatcher
// serves.
void set_service_manager(const std::filesystem::path& table, const std::string& name) {
  std::lock_guard lock(um::settings_mutex);
  um::manager_table = table;
  um::manager_name = name;
  um::client_table = table;
}

// ERROR_SUCCESS turns the forced failure off.
void fail_handler_registrations(DWORD error) { um::failing_registrations.store(error); }

}  // namespace um::control

extern "C" {

// Only the first table entry is served. The steps run in order: find this process's entry, claim
// the one dispatcher slot, listen, and publish the pid and socket in the table. It then starts the
// handler thread, the relay and service main, and blocks until service main returns.
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table) {
  um::enter_stand_in_call();
  if (table == nullptr || table[0].lpServiceProc == nullptr) return um::fail_with(ERROR_INVALID_PARAMETER);
  auto dispatcher = std::make_shared<um::Dispatcher>();
  if (!um::service_settings(*dispatcher)) return um::fail_with(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  std::optional<platform::services::ServiceEntry> entry;
  try {
    entry = dispatcher->table.find(dispatcher->name);
  } catch (const std::exception&) {
  }
  const int64_t pid = ::getpid();
  // The entry must name this process or, when the manager started it, name no process yet. A pid
  // of 0 passes only with started_by_manager.
  if (!entry || (entry->pid != pid && !(dispatcher->started_by_manager && entry->pid == 0))) {
    um::close_ready(*dispatcher, false);
    return um::fail_with(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  }
  {
    std::lock_guard lock(um::dispatcher_mutex);
    if (um::running_dispatcher) return um::fail_with(ERROR_SERVICE_ALREADY_RUNNING);
    um::running_dispatcher = dispatcher;
  }
  std::string socket_name;
  // On failure the slot is given back so a later call can try again.
  if (const DWORD error = um::listen_for_controls(*dispatcher, socket_name); error != ERROR_SUCCESS) {
    std::lock_guard lock(um::dispatcher_mutex);
    um::running_dispatcher.reset();
    um::close_ready(*dispatcher, false);
    return um::fail_with(error);
  }
  // Publishes the pid and socket so clients can reach the listener.
  dispatcher->table.change(dispatcher->name, [&](platform::services::ServiceEntry& changed) {
    changed.pid = pid;
    changed.socket = socket_name;
  });
  // Initialised before the handler thread starts waiting on it.
  platform::init_waitable(dispatcher->queued, platform::WaitableKind::Synchronization, 0);

  // Stop signals, in a process the manager started.
  int signals[2] = {-1, -1};
  struct sigaction previous_term{}, previous_int{};
  // The pipe is non-blocking so the handler's write never blocks inside a signal. The previous
  // actions are kept so they can be restored at the end.
  if (dispatcher->started_by_manager && ::pipe2(signals, O_CLOEXEC | O_NONBLOCK) == 0) {
    um::signal_pipe_write.store(signals[1]);
    struct sigaction action{};
    action.sa_handler = um::on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, &previous_term);
    ::sigaction(SIGINT, &action, &previous_int);
  }

  const HANDLE handler_thread =
      reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, um::handler_thread, dispatcher.get(), 0, nullptr));
  std::thread relay(um::relay, std::ref(*dispatcher), signals[0]);
  um::ServiceMainCall call{table[0].lpServiceProc, platform::to_utf16(dispatcher->name)};
  const HANDLE main_thread =
      reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, um::service_main_thread, &call, 0, nullptr));
  // The dispatcher returns only after service main has returned.
  WaitForSingleObject(main_thread, INFINITE);
  CloseHandle(main_thread);

  // The end: no more controls, the relay and the handler thread go, the table forgets the socket.
  const char byte = 1;
  // The relay is stopped and joined first, so nothing enqueues after ending is set. Setting queued
  // afterwards wakes the handler thread so it drains the queue and exits.
  [[maybe_unused]] const ssize_t woken = ::write(dispatcher->wake[1], &byte, 1);
  relay.join();
  {
    std::lock_guard lock(dispatcher->mutex);
    dispatcher->ending = true;
  }
  platform::scheduler().set(dispatcher->queued);
  WaitForSingleObject(handler_thread, INFINITE);
  CloseHandle(handler_thread);
  // The previous handlers go back and the write end is cleared before the pipe is closed, so a
  // late signal does not write to a closed fd.
  if (signals[0] >= 0) {
    ::sigaction(SIGTERM, &previous_term, nullptr);
    ::sigaction(SIGINT, &previous_int, nullptr);
    um::signal_pipe_write.store(-1);
    ::close(signals[0]);
    ::close(signals[1]);
  }
  ::close(dispatcher->listener);
  ::close(dispatcher->wake[0]);
  ::close(dispatcher->wake[1]);
  // The table forgets the socket but keeps the pid.
  dispatcher->table.change(dispatcher->name, [](platform::services::ServiceEntry& changed) { changed.socket.clear(); });
  // Closes without a byte if no status ever left START_PENDING.
  um::close_ready(*dispatcher, false);
  std::lock_guard lock(um::dispatcher_mutex);
  // Cleared last, so the slot stays claimed until teardown is done.
  um::running_dispatcher.reset();
  return TRUE;
}

// Errors are checked in order: forced failure, no dispatcher, null arguments, then a name that
// differs by more than case. A second call replaces the handler and context. The returned handle
// is the dispatcher itself.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR service_name, LPHANDLER_FUNCTION_EX handler,
                                                    LPVOID context) {
  um::enter_stand_in_call();
  const std::shared_ptr<um::Dispatcher> dispatcher = um::current_dispatcher();
  DWORD error = um::failing_registrations.load();
  if (error == ERROR_SUCCESS && !dispatcher) error = ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
  if (error == ERROR_SUCCESS && (handler == nullptr || service_name == nullptr)) error = ERROR_INVALID_PARAMETER;
  if (error == ERROR_SUCCESS && !platform::equal_nocase(service_name, platform::to_utf16(dispatcher->name))) {
    error = ERROR_SERVICE_NOT_IN_EXE;
  }
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return nullptr;
  }
  std::lock_guard lock(dispatcher->mutex);
  dispatcher->handler = handler;
  dispatcher->context = context;
  return reinterpret_cast<SERVICE_STATUS_HANDLE>(dispatcher.get());
}

// The handle must be the running dispatcher, so a handle from a dispatcher that has ended is
// refused.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status) {
  um::enter_stand_in_call();
  const std::shared_ptr<um::Dispatcher> dispatcher = um::current_dispatcher();
  if (!dispatcher || handle != reinterpret_cast<SERVICE_STATUS_HANDLE>(dispatcher.get())) {
    return um::fail_with(ERROR_INVALID_HANDLE);
  }
  if (status == nullptr) return um::fail_with(ERROR_INVALID_PARAMETER);
  {
    std::lock_guard lock(dispatcher->mutex);
    // Stored before the table write, so deliver uses the new state even if that write fails.
    dispatcher->current = *status;
  }
  const platform::services::StatusRecord record{status->dwServiceType,     status->dwCurrentState,
                                                status->dwControlsAccepted, status->dwWin32ExitCode,
                                                status->dwServiceSpecificExitCode, status->dwCheckPoint,
                                                status->dwWaitHint};
  try {
    // Each call appends a record, and fill_when_due reads only the last one.
    dispatcher->table.change(dispatcher->name,
                             [&](platform::services::ServiceEntry& entry) { entry.records.push_back(record); });
  } catch (const std::exception&) {
    return um::fail_with(ERROR_WRITE_FAULT);
  }
  // The first status past START_PENDING signals readiness. Later calls find the fd already gone.
  if (status->dwCurrentState != SERVICE_START_PENDING) um::close_ready(*dispatcher, true);
  return TRUE;
}

}  // extern "C"
