// Pellhaven's service module.

#include "pellhaven/service_module.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>

#include "base/text.h"
#include "um/module.h"
#include "um_common/dump.h"
#include "um_common/hrxex.h"
#include "um_common/log.h"
#include "um_common/log_settings.h"
#include "um_common/module_log.h"
#include "um_common/trace.h"

namespace {

// Every tracer of the module shows this file.
constexpr const WCHAR* kModuleSource = u"" __FILE__;
// The longest WatchDogGuard key path used, in characters. Longer paths are cut to this length.
constexpr size_t kGuardPathLimit = 512;

// The name whose WatchDogGuard key the exit routine deletes (the last module started).
WCHAR g_guardServiceName[256] = {};

// Registered with atexit, so the key of the last module started is deleted when the process exits
// normally.
void DeleteWatchDogGuardKeyAtExit() { CreateWatchDogGuardKey(g_guardServiceName, false); }

// Copies at most N - 1 characters and always ends with a NUL. For N = 256, a 300-character name
// keeps its first 255.
template <size_t N>
void CopyName(WCHAR (&target)[N], const WCHAR* source) {
  const std::u16string_view name(source);
  const size_t length = std::min(name.size(), N - 1);
  std::copy_n(name.data(), length, target);
  target[length] = u'\0';
}

}  // namespace

template <class T>
T* CAtlServiceModuleTEx<T>::s_module = nullptr;

// Each constructed module becomes the one the static entry points dispatch to, and the last one
// constructed wins.
template <class T>
CAtlServiceModuleTEx<T>::CAtlServiceModuleTEx() {
  if (!InitializeCriticalSectionAndSpinCount(&m_statusLock, 0)) AtlThrow(HRESULT_FROM_WIN32(GetLastError()));
  s_module = static_cast<T*>(this);
}

template <class T>
CAtlServiceModuleTEx<T>::~CAtlServiceModuleTEx() {
  // Clears the pointer only if this object is still registered, so destroying an older module
  // leaves a newer one reachable.
  if (s_module == static_cast<T*>(this)) s_module = nullptr;
  DeleteCriticalSection(&m_statusLock);
}

// Changes the accepted controls only while the service is running, and returns whether it did.
// While the start is pending the answer is false, so InternalState keeps its flag and tries again
// at the next poll.
template <class T>
bool CAtlServiceModuleTEx<T>::SetControlsAccepted(DWORD controls, bool accept, bool updateStatus) {
  EnterCriticalSection(&m_statusLock);
  const bool running = m_status.dwCurrentState == SERVICE_RUNNING;
  if (running) {
    if (accept) {
      m_status.dwControlsAccepted |= controls;
    } else {
      m_status.dwControlsAccepted &= ~controls;
    }
    if (updateStatus) SetServiceStatus(m_hServiceStatus, &m_status);
  }
  LeaveCriticalSection(&m_statusLock);
  return running;
}

template <class T>
SERVICE_STATUS CAtlServiceModuleTEx<T>::Status() {
  // Copies the status under the lock, so a caller never sees a half-written update.
  EnterCriticalSection(&m_statusLock);
  const SERVICE_STATUS status = m_status;
  LeaveCriticalSection(&m_statusLock);
  return status;
}

template class CAtlServiceModuleTEx<CServiceModule>;

CServiceModule::CServiceModule() = default;

CServiceModule::CServiceModule(InternalState& internalState, CWindowsFirewallRegHelper& firewall)
    : m_internalState(&internalState), m_firewall(&firewall) {}

int CServiceModule::Start() {
  CFunctionTracer tracer(u"CServiceModule::Start", kModuleSource, __LINE__);
  // The guard key is created before the dispatcher runs, and its name is copied for the exit
  // routine. call_once keeps that routine registered once, however many modules start.
  CopyName(m_szGuardServiceName, m_szServiceName);
  CreateWatchDogGuardKey(m_szGuardServiceName, true);
  CopyName(g_guardServiceName, m_szGuardServiceName);
  static std::once_flag exitRoutine;
  std::call_once(exitRoutine, [] { std::atexit(DeleteWatchDogGuardKeyAtExit); });
  // STOP is removed before ServiceMain holds back the accepted controls. It is therefore not
  // restored when the service reaches RUNNING, and only InternalState's poll can add it.
  m_status.dwControlsAccepted &= ~SERVICE_ACCEPT_STOP;
  SERVICE_TABLE_ENTRYW table[] = {{m_szServiceName, WINAPI_ServiceMain}, {nullptr, nullptr}};
  // StartServiceCtrlDispatcherW returns only when the service has stopped, or at once on failure.
  // In the failure case its error becomes the exit code.
  if (!StartServiceCtrlDispatcherW(table)) m_status.dwWin32ExitCode = GetLastError();
  return static_cast<int>(m_status.dwWin32ExitCode);
}

void CServiceModule::WINAPI_ServiceMain(DWORD argc, LPWSTR* argv) { s_module->ServiceMain(argc, argv); }

DWORD CServiceModule::WINAPI_Handler(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context) {
  return s_module->Handler(control, eventType, eventData, context);
}

void CServiceModule::ServiceMain(DWORD /*argc*/, LPWSTR* /*argv*/) {
  // Nothing is accepted while the start is pending. The held-back controls are put back by
  // PreMessageLoop at the move to RUNNING.
  m_heldBackControls = m_status.dwControlsAccepted;
  m_status.dwControlsAccepted = 0;
  m_status.dwCurrentState = SERVICE_START_PENDING;
  m_dwThreadID = GetCurrentThreadId();
  m_hServiceStatus = RegisterServiceCtrlHandlerExW(m_szServiceName, WINAPI_Handler, nullptr);
  // Without a status handle no status can be reported, so ServiceMain returns without reporting
  // STOPPED.
  if (m_hServiceStatus == nullptr) {
    LogEvent(u"Handler not installed");
    return;
  }
  EnterCriticalSection(&m_statusLock);
  m_status.dwCurrentState = SERVICE_START_PENDING;
  SetServiceStatus(m_hServiceStatus, &m_status);
  LeaveCriticalSection(&m_statusLock);
  m_status.dwWin32ExitCode = S_OK;
  m_status.dwCheckPoint = 0;
  m_status.dwWaitHint = 0;
  // Run's HRESULT is the Win32 exit code as it is.
  m_status.dwWin32ExitCode = static_cast<DWORD>(Run());
  m_status.dwCurrentState = SERVICE_STOPPED;
  SetServiceStatus(m_hServiceStatus, &m_status);
  LogEvent(u"Service stopped");
}

// A failed start skips the loop and returns the failure without PostMessageLoop. A success other
// than S_OK also skips the loop, but still shuts the components down.
HRESULT CServiceModule::Run() {
  const HRESULT started = PreMessageLoop(0);  // SW_HIDE
  if (FAILED(started)) return started;
  if (started == S_OK) RunMessageLoop();
  return PostMessageLoop();
}

void CServiceModule::RunMessageLoop() {
  CFunctionTracer tracer(u"CServiceModule::RunMessageLoop", kModuleSource, __LINE__);
  MSG message;
  // GetMessageW returns 0 on WM_QUIT and -1 on error, and both end the loop.
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

HRESULT CServiceModule::PreMessageLoop(int showCommand) {
  CFunctionTracer tracer(u"CServiceModule::PreMessageLoop", kModuleSource, __LINE__);
  try {
    // Deletes the flag before the first poll, so a value left in the registry cannot allow stop on
    // this start.
    RemoveStopAcceptFlag(m_szServiceName);
    UM_LOG_AS(3, LogSeverity::kDbg) << u"Initializing singleton InternalStateSgt";
    // The first poll runs inside Initialize while the service is still START_PENDING. A change it
    // makes is refused there and applied at the first poll after the move to RUNNING.
    internalState().Initialize(
        [this](DWORD controls, bool accept) { return SetControlsAccepted(controls, accept, true); }, m_szServiceName);
    UM_LOG_AS(3, LogSeverity::kDbg) << u"Initializing singlwton WindowsFirewallRegHelperSgt";
    firewall().Initialize();
    UM_LOG_AS(3, LogSeverity::kDbg) << u"Running message loop " << LONG{showCommand};
    EnterCriticalSection(&m_statusLock);
    // A stop that arrived during initialisation has already set STOP_PENDING. In that case the
    // service never moves to RUNNING and gets no controls back.
    if (m_status.dwCurrentState == SERVICE_START_PENDING) {
      m_status.dwCurrentState = SERVICE_RUNNING;
      m_status.dwControlsAccepted |= m_heldBackControls;
      m_heldBackControls = 0;
      MSG message;
      // Makes sure this thread has a message queue, so the WM_QUIT that Handler posts to it is not
      // lost.
      PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
      LogEvent(u"Service started/resumed");
      SetServiceStatus(m_hServiceStatus, &m_status);
    }
    LeaveCriticalSection(&m_statusLock);
    return S_OK;
  } catch (const HRXEx& exception) {
    // Both components are shut down, including the one whose Initialize threw.
    firewall().Shutdown();
    internalState().Shutdown();
    return exception.code;
  }
}

HRESULT CServiceModule::PostMessageLoop() {
  CFunctionTracer tracer(u"CServiceModule::PostMessageLoop", kModuleSource, __LINE__);
  try {
    // The firewall is shut down first. If it throws, the internal state's Shutdown in the same try
    // does not run.
    firewall().Shutdown();
    internalState().Shutdown();
    return S_OK;
  } catch (const HRXEx& exception) {
    UM_LOG_AS(1, LogSeverity::kError) << u"Shutting down components failed: " << exception;
    return exception.code;
  }
}

// Every control returns NO_ERROR. A stop, shutdown or preshutdown reports STOP_PENDING and posts
// WM_QUIT to the thread running ServiceMain's loop.
DWORD CServiceModule::Handler(DWORD control, DWORD /*eventType*/, LPVOID /*eventData*/, LPVOID /*context*/) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_PRESHUTDOWN:
      EnterCriticalSection(&m_statusLock);
      m_status.dwCurrentState = SERVICE_STOP_PENDING;
      SetServiceStatus(m_hServiceStatus, &m_status);
      LeaveCriticalSection(&m_statusLock);
      // The handler never waits for the loop.
      PostThreadMessageW(m_dwThreadID, WM_QUIT, 0, 0);
      break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
      break;
    case SERVICE_CONTROL_INTERROGATE: {
      CFunctionTracer tracer(u"CServiceModule::OnInterrogate", kModuleSource, __LINE__);
      // An interrogation runs a poll at once on the handler's thread. m_lock serialises it with
      // the worker's polls.
      internalState().UpdateInternalState();
      break;
    }
    default:
      LogEvent(u"Bad service request");
  }
  return NO_ERROR;
}

void CServiceModule::LogEvent(std::u16string_view text) {
  // Logs at most the first 255 characters of the text.
  UM_LOG_AS(3, LogSeverity::kDbg) << u"LogEvent: " << std::u16string(text.substr(0, 255));
}

void CreateWatchDogGuardKey(const WCHAR* serviceName, bool create) {
  std::u16string path = u"SYSTEM\\CurrentControlSet\\services\\" + std::u16string(serviceName) + u"\\WatchDogGuard";
  if (path.size() > kGuardPathLimit) path.resize(kGuardPathLimit);
  if (create) {
    HKEY key = nullptr;
    // A volatile key does not survive a restart of the system. Failures to create the key, or to
    // delete it below, are ignored.
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_VOLATILE, KEY_SET_VALUE, nullptr, &key,
                        nullptr) == ERROR_SUCCESS) {
      RegCloseKey(key);
    }
  } else {
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
  }
}

void RemoveStopAcceptFlag(const WCHAR* serviceName) {
  const std::u16string path = u"SYSTEM\\CurrentControlSet\\Services\\" + std::u16string(serviceName) + u"\\Parameters";
  HKEY key = nullptr;
  // If the Parameters key is missing or cannot be opened for writing, nothing is done. A line is
  // logged only when a value was really deleted.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_WRITE, &key) != ERROR_SUCCESS) return;
  if (RegDeleteValueW(key, kStopAcceptValueName) == ERROR_SUCCESS) {
    UM_LOG_AS(3, LogSeverity::kDbg) << kStopAcceptValueName << u" registry flag removed";
  }
  RegCloseKey(key);
}

int ServiceProcessEntry(CServiceModule& module, std::u16string_view commandLine) {
  if (!module.Built()) return -1;
  static constexpr std::u16string_view kSwitches[] = {u"UnregServer", u"RegServer", u"UnregServerPerUser",
                                                      u"RegServerPerUser"};
  size_t at = 0;
  while (at < commandLine.size()) {
    // A word runs to the next space or to the end. Repeated spaces give empty words, which are
    // skipped because they are shorter than 2.
    const size_t end = std::min(commandLine.find(u' ', at), commandLine.size());
    const std::u16string_view word = commandLine.substr(at, end - at);
    at = end + 1;
    if (word.size() < 2 || (word[0] != u'-' && word[0] != u'/')) continue;
    for (const std::u16string_view known : kSwitches) {
      // This service registers nothing: a registration switch ends the process at once.
      if (platform::equal_nocase(word.substr(1), known)) return 0;
    }
  }
  return module.Start();
}

// The logging singletons and the dump and log setup come before the module. The module, a
// function-local static, is constructed once and registers itself before the internal-state and
// firewall singletons are made.
CServiceModule& SetUpServiceProcess() {
  stdex::singleton<BasicLogSettings>::Instance();
  stdex::singleton<CBasicFileLogger>::Instance();
  ModuleDumpConfig();
  um_common::SetUpModuleLog();
  static CServiceModule module;
  InternalStateSgt::Instance();
  WindowsFirewallRegHelperSgt::Instance();
  return module;
}
