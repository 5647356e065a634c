// Pellhaven's service module: the process entry, the dispatcher, the service main routine with its
// message loop, the control handler and the accepted-controls switch through which the stop
// protection (pellhaven/internal_state.h) refuses or allows a stop; the volatile WatchDogGuard key
// that exists while the process runs.
//
// Status records, in order: STOPPED (construction, not reported), START_PENDING with no control
// accepted, RUNNING with SHUTDOWN (STOP only once a poll allows it), STOP_PENDING, STOPPED with
// Run's HRESULT as the Win32 exit code. Order of start: StopAccept removed, InternalState,
// firewall registration, RUNNING; of stop: firewall registration, then InternalState. Lock order:
// the InternalState lock, then the status lock.
#pragma once

#include <string>
#include <string_view>

#include "pellhaven/firewall_reg_helper.h"
#include "pellhaven/internal_state.h"
#include "um/registry.h"
#include "um/synch.h"
#include "um/winsvc.h"
#include "um/winuser.h"
#include "um_common/singleton.h"

using InternalStateSgt = stdex::singleton<InternalState>;
using WindowsFirewallRegHelperSgt = stdex::singleton<CWindowsFirewallRegHelper>;

// The service template: the status record under its lock and the accepted-controls switch. One
// module of a class at a time (the dispatcher's static callbacks reach it).
template <class T>
class CAtlServiceModuleTEx {
 public:
  // The status lock; a failure is thrown as HRXEx (AtlThrow).
  CAtlServiceModuleTEx();
  ~CAtlServiceModuleTEx();
  CAtlServiceModuleTEx(const CAtlServiceModuleTEx&) = delete;
  CAtlServiceModuleTEx& operator=(const CAtlServiceModuleTEx&) = delete;

  // Under the status lock and only while RUNNING: sets (accept) or clears the controls and, with
  // updateStatus, reports the status; true. In any other state: nothing, false.
  bool SetControlsAccepted(DWORD controls, bool accept, bool updateStatus);

  // A copy of the status record, under the status lock.
  SERVICE_STATUS Status();

 protected:
  static T* s_module;

  SERVICE_STATUS m_status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN,
                          0, 0, 0, 0};
  CRITICAL_SECTION m_statusLock;
  SERVICE_STATUS_HANDLE m_hServiceStatus = nullptr;
  DWORD m_dwThreadID = 0;
  BOOL m_bService = TRUE;
  DWORD m_heldBackControls = 0;
  WCHAR m_szServiceName[256] = u"Pellhaven";
};

class CServiceModule : public CAtlServiceModuleTEx<CServiceModule> {
 public:
  // The components it starts and stops: the process's own (InternalStateSgt::Instance and
  // WindowsFirewallRegHelperSgt::Instance, taken when first used), or those a test gives.
  CServiceModule();
  CServiceModule(InternalState& internalState, CWindowsFirewallRegHelper& firewall);

  int Start();
  void ServiceMain(DWORD argc, LPWSTR* argv);
  HRESULT Run();
  HRESULT PreMessageLoop(int showCommand);
  HRESULT PostMessageLoop();
  DWORD Handler(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context);
  // "LogEvent: " + the text (cut to 255 characters) at level 3, "DBG".
  void LogEvent(std::u16string_view text);

  // False when the platform module's own lock could not be made: the entry then returns -1.
  bool Built() const { return m_built; }

 private:
  static void WINAPI_ServiceMain(DWORD argc, LPWSTR* argv);
  static DWORD WINAPI_Handler(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context);
  void RunMessageLoop();

  InternalState& internalState() const { return m_internalState != nullptr ? *m_internalState : InternalStateSgt::Instance(); }
  CWindowsFirewallRegHelper& firewall() const {
    return m_firewall != nullptr ? *m_firewall : WindowsFirewallRegHelperSgt::Instance();
  }

  InternalState* m_internalState = nullptr;
  CWindowsFirewallRegHelper* m_firewall = nullptr;
  bool m_built = true;
  WCHAR m_szGuardServiceName[256] = {};
};

// Creates (volatile) or deletes SYSTEM\CurrentControlSet\services\<service>\WatchDogGuard under
// HKEY_LOCAL_MACHINE; results are ignored.
void CreateWatchDogGuardKey(const WCHAR* serviceName, bool create);
// Deletes "StopAccept" under the service's Parameters key (missing key or value: nothing).
void RemoveStopAcceptFlag(const WCHAR* serviceName);

// The process entry: -1 when the module failed to build; a registration switch ("-" or "/" then
// UnregServer, RegServer, UnregServerPerUser or RegServerPerUser, without regard to case) ends
// with 0 without starting the service; otherwise CServiceModule::Start.
int ServiceProcessEntry(CServiceModule& module, std::u16string_view commandLine);

// What the process's static initialisation sets up, in this order: the log settings and the
// logger, the dump configuration, the module log with its exception logger, the module object and
// the two components (built, not started). Returns the module.
CServiceModule& SetUpServiceProcess();
