// Logon sessions and the routines drivers register to hear that one ended. Sessions are named by
// LUID; tests and host programs make and end them (km/control/security.h). Ending a session that a
// driver marked runs the registered routines on a system thread of its own, as Windows runs them
// on a worker after the session's last token has gone.

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "kernel/routine_failure.h"
#include "kernel/zw_routine.h"
#include "km/control/security.h"
#include "km/security.h"
#include "km/status.h"
#include "km/thread.h"
#include "security_internal.h"

namespace {

// The LUIDs below are the system's well-known ones.
constexpr ULONGLONG kFirstLuid = 0x3e8;

std::atomic<ULONGLONG> next_luid{kFirstLuid};

ULONGLONG key_of(const LUID& luid) { return ULONGLONG{static_cast<ULONG>(luid.HighPart)} << 32 | luid.LowPart; }

LUID luid_of(ULONGLONG key) { return LUID{static_cast<ULONG>(key), static_cast<LONG>(key >> 32)}; }

std::mutex sessions_mutex;
std::map<ULONGLONG, bool> sessions;  // by LUID: whether a driver marked it for the notification
std::vector<PSE_LOGON_SESSION_TERMINATED_ROUTINE> termination_routines;

bool registered(PSE_LOGON_SESSION_TERMINATED_ROUTINE routine) {
  std::lock_guard lock(sessions_mutex);
  return std::find(termination_routines.begin(), termination_routines.end(), routine) != termination_routines.end();
}

struct Notification {
  LUID logon_id;
  std::vector<PSE_LOGON_SESSION_TERMINATED_ROUTINE> routines;  // those registered when it ended
};

// The system thread's body: each routine registered when the session ended and still registered
// now hears of it.
void notify_logon_session_terminated(PVOID context) {
  std::unique_ptr<Notification> notification(static_cast<Notification*>(context));
  for (PSE_LOGON_SESSION_TERMINATED_ROUTINE routine : notification->routines) {
    if (registered(routine)) routine(&notification->logon_id);
  }
}

}  // namespace

namespace km {

LUID allocate_luid() { return luid_of(next_luid.fetch_add(1)); }

void start_logon_sessions() {
  std::lock_guard lock(sessions_mutex);
  next_luid.store(kFirstLuid);
  sessions.clear();
  for (const LUID luid : {LUID SYSTEM_LUID, LUID LOCALSERVICE_LUID, LUID NETWORKSERVICE_LUID}) {
    sessions.emplace(key_of(luid), false);
  }
  termination_routines.clear();
}

void stop_logon_sessions(std::vector<std::string>& problems) {
  std::lock_guard lock(sessions_mutex);
  if (!termination_routines.empty()) {
    problems.push_back(std::to_string(termination_routines.size()) +
                       " logon-session termination routine(s) still registered");
  }
  termination_routines.clear();
  sessions.clear();
}

}  // namespace km

namespace km::control {

LUID create_logon_session() {
  std::lock_guard lock(sessions_mutex);
  for (;;) {
    const LUID luid = allocate_luid();
    if (sessions.emplace(key_of(luid), false).second) return luid;
  }
}

bool create_logon_session(const LUID& logon_id) {
  std::lock_guard lock(sessions_mutex);
  return sessions.emplace(key_of(logon_id), false).second;
}

bool end_logon_session(const LUID& logon_id) {
  std::unique_ptr<Notification> notification;
  {
    std::lock_guard lock(sessions_mutex);
    auto found = sessions.find(key_of(logon_id));
    if (found == sessions.end()) return false;
    if (found->second && !termination_routines.empty())
      notification.reset(new Notification{logon_id, termination_routines});
    sessions.erase(found);
  }
  if (notification == nullptr) return true;
  HANDLE thread = nullptr;
  if (NT_SUCCESS(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                      &notify_logon_session_terminated, notification.get()))) {
    notification.release();  // the thread's now
    ZwClose(thread);
  }
  return true;
}

bool logon_session_exists(const LUID& logon_id) {
  std::lock_guard lock(sessions_mutex);
  return sessions.contains(key_of(logon_id));
}

}  // namespace km::control

extern "C" {

NTSTATUS SeRegisterLogonSessionTerminatedRoutine(PSE_LOGON_SESSION_TERMINATED_ROUTINE callback_routine) {
  km::require_passive_level("SeRegisterLogonSessionTerminatedRoutine");
  if (callback_routine == nullptr) return STATUS_INVALID_PARAMETER;
  const NTSTATUS failure = km::routine_failure("SeRegisterLogonSessionTerminatedRoutine");
  if (failure != STATUS_SUCCESS) return failure;
  std::lock_guard lock(sessions_mutex);
  termination_routines.push_back(callback_routine);
  return STATUS_SUCCESS;
}

NTSTATUS SeUnregisterLogonSessionTerminatedRoutine(PSE_LOGON_SESSION_TERMINATED_ROUTINE callback_routine) {
  km::require_passive_level("SeUnregisterLogonSessionTerminatedRoutine");
  std::lock_guard lock(sessions_mutex);
  auto found = std::find(termination_routines.begin(), termination_routines.end(), callback_routine);
  if (found == termination_routines.end()) return STATUS_NOT_FOUND;
  termination_routines.erase(found);
  return STATUS_SUCCESS;
}

NTSTATUS SeMarkLogonSessionForTerminationNotification(PLUID logon_id) {
  km::require_passive_level("SeMarkLogonSessionForTerminationNotification");
  if (logon_id == nullptr) return STATUS_INVALID_PARAMETER;
  const NTSTATUS failure = km::routine_failure("SeMarkLogonSessionForTerminationNotification");
  if (failure != STATUS_SUCCESS) return failure;
  std::lock_guard lock(sessions_mutex);
  auto found = sessions.find(key_of(*logon_id));
  if (found == sessions.end()) return STATUS_NO_SUCH_LOGON_SESSION;
  found->second = true;
  return STATUS_SUCCESS;
}

}  // extern "C"
