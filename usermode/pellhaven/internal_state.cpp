// Stop protection: the device query and the poll.

#include "pellhaven/internal_state.h"

#include <string>

#include "um/module.h"
#include "um/registry.h"
#include "um/winsvc.h"
#include "um_common/hrxex.h"
#include "um_common/log.h"
#include "um_common/trace.h"

namespace {


// Sets bit 28 on top of the NTSTATUS and keeps all its other bits, so an error status still has
// the sign bit set and FAILED holds for the result.
HRESULT HResultOfStatus(NTSTATUS status) { return static_cast<HRESULT>(static_cast<ULONG>(status) | 0x10000000u); }

// Builds a path under HKEY_LOCAL_MACHINE; for example "Pellhaven" gives
// "SYSTEM\CurrentControlSet\Services\Pellhaven\Parameters".
std::u16string ParametersKey(const std::u16string& serviceName) {
  return u"SYSTEM\\CurrentControlSet\\Services\\" + serviceName + u"\\Parameters";
}

}  // namespace

// Looks up the routines in the ntdll module that is already loaded. If the module is missing, the
// routine pointers are not assigned, and OpenMoriadDevice then refuses with kNtdllRoutineMissing.
NtdllRoutines::NtdllRoutines() : ntdll(GetModuleHandleW(u"ntdll.dll")) {
  if (ntdll == nullptr) return;
  createFile = reinterpret_cast<NtCreateFileRoutine>(GetProcAddress(ntdll, "NtCreateFile"));
  close = reinterpret_cast<NtCloseRoutine>(GetProcAddress(ntdll, "NtClose"));
}

// A function-local static, so the lookup runs once, on the first call, and every later call
// returns the same object.
NtdllRoutines& NtdllRoutines::Process() {
  static NtdllRoutines routines;
  return routines;
}

// Clears *device first, so a caller never sees a stale handle after any failure. It fails with
// kNtdllRoutineMissing unless the module and both routines were found.
HRESULT OpenMoriadDevice(const NtdllRoutines& routines, HANDLE* device) {
  *device = nullptr;
  if (routines.ntdll == nullptr || routines.createFile == nullptr || routines.close == nullptr) {
    return kNtdllRoutineMissing;
  }
  std::u16string name = kMoriadDeviceName;
  // UNICODE_STRING lengths count bytes, not characters: a 20-character name gives 40. The buffer
  // belongs to the local `name`, which outlives the call.
  UNICODE_STRING text{static_cast<USHORT>(name.size() * sizeof(WCHAR)), static_cast<USHORT>(name.size() * sizeof(WCHAR)),
                      name.data()};
  OBJECT_ATTRIBUTES attributes{sizeof(OBJECT_ATTRIBUTES), nullptr, &text, OBJ_CASE_INSENSITIVE, nullptr, nullptr};
  IO_STATUS_BLOCK io{};
  // FILE_OPEN opens only an existing device and never creates one. An absent device comes back as
  // a failed status, mapped through HResultOfStatus.
  const NTSTATUS status = routines.createFile(device, kMoriadDeviceAccess, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, 0, nullptr, 0);
  if (!NT_SUCCESS(status)) {
    *device = nullptr;
    return HResultOfStatus(status);
  }
  return S_OK;
}

void CloseMoriadDevice(const NtdllRoutines& routines, HANDLE device) {
  if (device != nullptr && routines.close != nullptr) routines.close(device);
}

// A null or INVALID_HANDLE_VALUE handle makes this function open the device itself and close it
// again. A caller's handle is used and left open. *state is written only when the request succeeds
// with an answer of 0, 1 or 2.
HRESULT QueryDeviceState(HANDLE device, DWORD* state, const NtdllRoutines& routines) {
  const bool own = device == nullptr || device == INVALID_HANDLE_VALUE;
  if (own) {
    if (const HRESULT opened = OpenMoriadDevice(routines, &device); FAILED(opened)) return opened;
  }
  DWORD answer = 0;
  DWORD returned = 0;
  HRESULT result = S_OK;
  if (!DeviceIoControl(device, IOCTL_MORIAD_QUERY_STATE, nullptr, 0, &answer, sizeof answer, &returned, nullptr)) {
    result = HRESULT_FROM_WIN32(GetLastError());
  } else if (answer > 2) {
    result = E_UNEXPECTED;
  } else {
    *state = answer;
  }
  if (own) CloseMoriadDevice(routines, device);
  return result;
}

InternalState::InternalState(const NtdllRoutines& routines) : m_routines(routines) {
  if (!InitializeCriticalSectionAndSpinCount(&m_lock, 0)) AtlThrow(HRESULT_FROM_WIN32(GetLastError()));
  m_polled = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (m_polled == nullptr) {
    const DWORD error = GetLastError();
    // A throwing constructor never reaches the destructor, so the critical section made above has
    // to be deleted here.
    DeleteCriticalSection(&m_lock);
    AtlThrow(HRESULT_FROM_WIN32(error));
  }
}

InternalState::~InternalState() {
  DeleteCriticalSection(&m_lock);
  CloseHandle(m_polled);
}

void InternalState::Initialize(AcceptedControlsCallback callback, const std::u16string& serviceName) {
  CTimedScopeTrace trace(u"InternalState::Initialize", 3, LogSeverity::kDbg, u"" __FILE__, __LINE__);
  m_callback = std::move(callback);
  m_serviceName = serviceName;
  m_worker.m_period = kPollPeriodMs;
  // Every start polls at once: the worker a Shutdown stopped has had its first wait.
  m_worker.m_firstWaitDone = false;
  // Every start begins with STOP refused (the service module clears it), whatever the last run's
  // polls decided: the polls of this start apply their decision from there.
  EnterCriticalSection(&m_lock);
  m_stopBlocked = true;
  LeaveCriticalSection(&m_lock);
  // A worker whose thread cannot start drops the action again: the service goes on without it.
  // Otherwise the start waits for the first poll (kFirstPollWaitMs).
  ResetEvent(m_polled);
  // The worker runs this body on each poll. The event lets the start tell when a poll has
  // finished. If Start fails, nothing waits, and polls happen only on demand.
  if (m_worker.Start([this] {
        UpdateInternalState();
        SetEvent(m_polled);
      })) {
    // The wait is bounded by kFirstPollWaitMs, so a poll that hangs cannot hold the start forever.
    WaitForSingleObject(m_polled, kFirstPollWaitMs);
  }
}

void InternalState::Shutdown() {
  try {
    CTimedScopeTrace trace(u"InternalState::Shutdown", 3, LogSeverity::kDbg, u"" __FILE__, __LINE__);
    // The worker is stopped before its action is dropped. Any HRXEx thrown here is logged and
    // swallowed, so a failing stop never reaches the caller.
    m_worker.Stop();
    m_worker.DropAction();
  } catch (const HRXEx& exception) {
    UM_LOG_AS(1, LogSeverity::kError) << u"InternalState::Shutdown failed: " << exception;
  }
}

// Holds m_lock for the whole poll, which covers the device query, the registry read and the
// callback. That serialises the worker's polls with polls on demand from other threads.
void InternalState::UpdateInternalState() {
  CTimedScopeTrace trace(u"InternalState::UpdateInternalState", 5, LogSeverity::kDbg, u"" __FILE__, __LINE__);
  EnterCriticalSection(&m_lock);
  HANDLE device = nullptr;
  DWORD state = 0;
  HRESULT queried = OpenMoriadDevice(m_routines, &device);
  if (SUCCEEDED(queried)) {
    queried = QueryDeviceState(device, &state, m_routines);
    CloseMoriadDevice(m_routines, device);
  }
  bool blocked = false;
  // Any failure to open or query the device, or a state of 0, leaves stop allowed. Only a nonzero
  // state blocks it, and only then is the registry flag read.
  if (SUCCEEDED(queried) && state != 0) {
    blocked = true;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, ParametersKey(m_serviceName).c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
      DWORD value = 0;
      DWORD size = sizeof value;
      if (RegQueryValueExW(key, kStopAcceptValueName, nullptr, nullptr, reinterpret_cast<LPBYTE>(&value), &size) ==
              ERROR_SUCCESS &&
          size == sizeof value) {
        UM_LOG_AS(3, LogSeverity::kDbg) << kStopAcceptValueName << u" registry flag value = " << ULONG{value};
        blocked = value == 0;
      }
      RegCloseKey(key);
    }
  }
  // m_stopBlocked follows the decision only when the callback accepts it. A refused change is
  // tried again at the next poll, and an unchanged decision makes no call at all.
  if (blocked != m_stopBlocked && m_callback && m_callback(SERVICE_ACCEPT_STOP, !blocked)) {
    UM_LOG_AS(1, LogSeverity::kInfo) << u"SERVICE_ACCEPT_STOP changed to: " << (blocked ? u"0" : u"1");
    m_stopBlocked = blocked;
  }
  LeaveCriticalSection(&m_lock);
}
