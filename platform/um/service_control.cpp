// The client side of the service manager: manager and service handles over the manager's table,
// and the status notices that alertable waits deliver.

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>

#include "base/scheduler.h"
#include "base/service_table.h"
#include "base/text.h"
#include "handle_table.h"
#include "service_manager.h"
#include "sync_objects.h"
#include "um/winsvc.h"

namespace um {
namespace {

namespace svc = platform::services;

// Each entry of sc_handles. OpenServiceW accepts only entries with an empty service, and
// NotifyServiceStatusChangeW accepts only entries that name one. The table path is fixed when the
// manager is opened, so a later change of service_table_path does not move handles that are
// already open.
struct ScHandle {
  std::filesystem::path table;
  std::string service;  // empty for the manager
};

// Allocated once on first use and never deleted, so the table is never destroyed at exit.
HandleTable<ScHandle>& sc_handles() {
  static auto* const table = new HandleTable<ScHandle>;
  return *table;
}

// One registration of NotifyServiceStatusChangeW. serial tells notices apart while
// take_due_service_notices works without the lock, and handle lets CloseServiceHandle cancel the
// notice. thread limits delivery to the registering thread's waits, and notify is the caller's
// struct, which is written when the notice falls due and then passed to its callback.
struct ServiceNotice {
  uint64_t serial;
  ULONG_PTR handle;
  uint64_t thread;
  std::filesystem::path table;
  std::string service;
  DWORD mask;
  SERVICE_NOTIFYW* notify;
};

struct ServiceNotices {
  std::mutex mutex;
  // Starts at 1 and only grows under mutex, so no two pending notices share a serial.
  uint64_t next_serial = 1;
  std::vector<ServiceNotice> pending;
};
ServiceNotices& service_notices() {
  static auto* const all = new ServiceNotices;
  return *all;
}

// Reads the whole table on each call and returns the first entry whose name matches without regard
// to case. An unreadable table yields nullopt, which fill_when_due takes as a deleted service.
std::optional<svc::ServiceEntry> find_service(const std::filesystem::path& table, std::u16string_view name) {
  try {
    for (svc::ServiceEntry& entry : svc::ServiceTable(table).entries()) {
      if (platform::equal_nocase(platform::to_utf16(entry.name), name)) return std::move(entry);
    }
  } catch (const std::exception&) {
    // A table that cannot be read holds no service.
  }
  return std::nullopt;
}

// Fills the notice when it is due: the service in a state of its mask, marked for deletion or gone.
bool fill_when_due(const ServiceNotice& notice) {
  const std::optional<svc::ServiceEntry> entry = find_service(notice.table, platform::to_utf16(notice.service));
  SERVICE_NOTIFYW& notify = *notice.notify;
  // A missing service counts as stopped. States 1 to 7 map one for one to the notify bits: state 4
  // gives 1 << 3 = 0x8. Any other state gives 0, which matches no mask.
  const uint32_t state = entry ? svc::current_state(*entry) : svc::kStopped;
  const DWORD bit = state >= 1 && state <= 7 ? DWORD{1} << (state - 1) : 0;
  const bool deleted = !entry || entry->marked_for_delete;
  // Only deletion is due whatever the mask holds.
  if (!deleted && (notice.mask & bit) == 0) return false;
  notify.dwNotificationStatus = deleted ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SUCCESS;
  // Cleared first so that a service with no status record reports zeros besides its state.
  notify.ServiceStatus = SERVICE_STATUS_PROCESS{};
  if (entry && !entry->records.empty()) {
    const svc::StatusRecord& last = entry->records.back();
    // The newest record comes from the last SetServiceStatus. The process id comes from the entry,
    // and the flags are always 0.
    notify.ServiceStatus = SERVICE_STATUS_PROCESS{last.type, state, last.controls_accepted, last.win32_exit_code,
                                                  last.service_exit_code, last.check_point, last.wait_hint,
                                                  static_cast<DWORD>(entry->pid), 0};
  }
  // Written last so the state from current_state wins over the record's own state.
  notify.ServiceStatus.dwCurrentState = state;
  // A deletion reports no triggered bit.
  notify.dwNotificationTriggered = deleted ? 0 : bit;
  return true;
}

// Sets the last error and returns the null handle with which the SC_HANDLE calls report failure.
SC_HANDLE sc_fail(DWORD error) {
  SetLastError(error);
  return nullptr;
}

}  // namespace

// Works in three steps. It copies this thread's notices under the lock, tests each one against the
// table without the lock, then retakes the lock and removes only the due serials that are still
// pending. The callbacks are returned rather than run, so they run with no lock held and may call
// these functions again.
std::vector<std::function<void()>> take_due_service_notices(bool& pending) {
  const uint64_t me = platform::scheduler().current_thread_id();
  ServiceNotices& notices = service_notices();
  std::vector<ServiceNotice> mine;
  {
    std::lock_guard lock(notices.mutex);
    std::copy_if(notices.pending.begin(), notices.pending.end(), std::back_inserter(mine),
                 [me](const ServiceNotice& notice) { return notice.thread == me; });
  }
  std::vector<uint64_t> due;
  for (const ServiceNotice& notice : mine) {
    if (fill_when_due(notice)) due.push_back(notice.serial);
  }
  std::vector<std::function<void()>> calls;
  std::lock_guard lock(notices.mutex);
  // A notice closed meanwhile stays undelivered.
  for (auto at = notices.pending.begin(); at != notices.pending.end();) {
    if (std::find(due.begin(), due.end(), at->serial) == due.end()) {
      ++at;
      continue;
    }
    SERVICE_NOTIFYW* const notify = at->notify;
    // Only the pointer is captured, so the caller's SERVICE_NOTIFYW must stay valid until the call
    // runs.
    calls.emplace_back([notify] { notify->pfnNotifyCallback(notify); });
    at = notices.pending.erase(at);
  }
  // Counted after the erase, so it reports only notices of this thread that are still waiting.
  pending = std::any_of(notices.pending.begin(), notices.pending.end(),
                        [me](const ServiceNotice& notice) { return notice.thread == me; });
  return calls;
}

}  // namespace um

extern "C" {

// Only the local machine and the active database are served, and desired access is ignored. The
// table is resolved now and stored in the handle.
SC_HANDLE OpenSCManagerW(LPCWSTR machine_name, LPCWSTR database_name, DWORD /*desired_access*/) {
  um::enter_stand_in_call();
  if (machine_name != nullptr) return um::sc_fail(ERROR_NOT_SUPPORTED);
  if (database_name != nullptr && std::u16string_view(database_name) != SERVICES_ACTIVE_DATABASEW) {
    return um::sc_fail(ERROR_DATABASE_DOES_NOT_EXIST);
  }
  const std::optional<std::filesystem::path> table = um::service_table_path();
  if (!table) return um::sc_fail(RPC_S_SERVER_UNAVAILABLE);
  // The handle value is the table's key, cast to a pointer.
  return reinterpret_cast<SC_HANDLE>(um::sc_handles().insert(um::ScHandle{*table, {}}));
}

// A service handle passed as the manager is rejected. The stored name is the table's spelling, so
// opening u"mpssvc" keeps "MpsSvc".
SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR service_name, DWORD /*desired_access*/) {
  um::enter_stand_in_call();
  const std::optional<um::ScHandle> found = um::sc_handles().find(reinterpret_cast<ULONG_PTR>(manager));
  if (!found || !found->service.empty()) return um::sc_fail(ERROR_INVALID_HANDLE);
  if (service_name == nullptr || *service_name == u'\0') return um::sc_fail(ERROR_INVALID_NAME);
  const std::optional<platform::services::ServiceEntry> entry = um::find_service(found->table, service_name);
  if (!entry) return um::sc_fail(ERROR_SERVICE_DOES_NOT_EXIST);
  return reinterpret_cast<SC_HANDLE>(um::sc_handles().insert(um::ScHandle{found->table, entry->name}));
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
  um::enter_stand_in_call();
  const auto value = reinterpret_cast<ULONG_PTR>(handle);
  // Removing the handle first means a stale or double close fails without touching notices. A
  // manager handle never has notices to cancel.
  if (!um::sc_handles().remove(value)) return um::fail_with(ERROR_INVALID_HANDLE);
  um::ServiceNotices& notices = um::service_notices();
  std::lock_guard lock(notices.mutex);
  // Cancels every notice registered through this handle, so no later wait can deliver one.
  std::erase_if(notices.pending, [value](const um::ServiceNotice& notice) { return notice.handle == value; });
  return TRUE;
}

// Returns its error instead of setting the last error, and the mask may use only the seven low
// bits, one per state. Nothing is checked against the table here, so even a notice that is already
// due waits for the registering thread's next alertable wait. Registering the same struct twice
// queues two notices.
DWORD NotifyServiceStatusChangeW(SC_HANDLE service, DWORD mask, PSERVICE_NOTIFYW notify) {
  um::enter_stand_in_call();
  const auto value = reinterpret_cast<ULONG_PTR>(service);
  const std::optional<um::ScHandle> found = um::sc_handles().find(value);
  if (!found || found->service.empty()) return ERROR_INVALID_HANDLE;
  if (notify == nullptr || notify->dwVersion != SERVICE_NOTIFY_STATUS_CHANGE || notify->pfnNotifyCallback == nullptr ||
      mask == 0 || (mask & ~DWORD{0x7F}) != 0) {
    return ERROR_INVALID_PARAMETER;
  }
  um::ServiceNotices& notices = um::service_notices();
  std::lock_guard lock(notices.mutex);
  notices.pending.push_back(um::ServiceNotice{notices.next_serial++, value, platform::scheduler().current_thread_id(),
                                              found->table, found->service, mask, notify});
  return ERROR_SUCCESS;
}

}  // extern "C"
