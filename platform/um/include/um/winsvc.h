// The service side of the service manager (base/service_table.h): a process that the manager
// started runs its service through StartServiceCtrlDispatcherW, registers its control handler and
// reports its status records. Controls reach the handler on a handler thread of their own,
// checked first against the service's current status:
//
//   INTERROGATE and user controls (128 to 255)     always delivered
//   any other while START_PENDING or STOP_PENDING  ERROR_SERVICE_CANNOT_ACCEPT_CTRL
//   any other while STOPPED                        ERROR_SERVICE_NOT_ACTIVE
//   a control whose accept bit is clear, or        ERROR_INVALID_SERVICE_CONTROL
//   one no accept bit admits
//
// and otherwise what the handler returns. In a process the manager started, SIGTERM and SIGINT
// arrive as SERVICE_CONTROL_SHUTDOWN (checked the same way). A test may run a service in its own
// process, acting as the manager (um/control/services.h).
#pragma once

#include "um/types.h"

struct SERVICE_STATUS_HANDLE__;
using SERVICE_STATUS_HANDLE = SERVICE_STATUS_HANDLE__*;

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};
using LPSERVICE_STATUS = SERVICE_STATUS*;

using LPSERVICE_MAIN_FUNCTIONW = void (*)(DWORD argc, LPWSTR* argv);
using LPHANDLER_FUNCTION_EX = DWORD (*)(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context);

struct SERVICE_TABLE_ENTRYW {
  LPWSTR lpServiceName;
  LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};

inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x00000010;

inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;
inline constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
inline constexpr DWORD SERVICE_PAUSE_PENDING = 6;
inline constexpr DWORD SERVICE_PAUSED = 7;

inline constexpr DWORD SERVICE_ACCEPT_STOP = 0x00000001;
inline constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x00000002;
inline constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x00000004;
inline constexpr DWORD SERVICE_ACCEPT_PARAMCHANGE = 0x00000008;
inline constexpr DWORD SERVICE_ACCEPT_NETBINDCHANGE = 0x00000010;
inline constexpr DWORD SERVICE_ACCEPT_HARDWAREPROFILECHANGE = 0x00000020;
inline constexpr DWORD SERVICE_ACCEPT_POWEREVENT = 0x00000040;
inline constexpr DWORD SERVICE_ACCEPT_SESSIONCHANGE = 0x00000080;
inline constexpr DWORD SERVICE_ACCEPT_PRESHUTDOWN = 0x00000100;

inline constexpr DWORD SERVICE_CONTROL_STOP = 1;
inline constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
inline constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
inline constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;
inline constexpr DWORD SERVICE_CONTROL_PARAMCHANGE = 6;
inline constexpr DWORD SERVICE_CONTROL_NETBINDADD = 7;
inline constexpr DWORD SERVICE_CONTROL_NETBINDREMOVE = 8;
inline constexpr DWORD SERVICE_CONTROL_NETBINDENABLE = 9;
inline constexpr DWORD SERVICE_CONTROL_NETBINDDISABLE = 10;
inline constexpr DWORD SERVICE_CONTROL_DEVICEEVENT = 11;
inline constexpr DWORD SERVICE_CONTROL_HARDWAREPROFILECHANGE = 12;
inline constexpr DWORD SERVICE_CONTROL_POWEREVENT = 13;
inline constexpr DWORD SERVICE_CONTROL_SESSIONCHANGE = 14;
inline constexpr DWORD SERVICE_CONTROL_PRESHUTDOWN = 15;

inline constexpr DWORD ERROR_CALL_NOT_IMPLEMENTED = 120;
inline constexpr DWORD ERROR_INVALID_SERVICE_CONTROL = 1052;
inline constexpr DWORD ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
inline constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr DWORD ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
inline constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr DWORD ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr DWORD ERROR_SERVICE_NOT_IN_EXE = 1083;
inline constexpr DWORD ERROR_DATABASE_DOES_NOT_EXIST = 1065;
inline constexpr DWORD ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
inline constexpr DWORD ERROR_SERVICE_EXISTS = 1073;
inline constexpr DWORD RPC_S_SERVER_UNAVAILABLE = 1722;

// The client side of the manager: handles to the manager and to its services, and notices of
// a service reaching a state. Services are the manager's table (base/service_table.h) named by
// um::control::set_service_table, else by the process's environment (a process the manager
// started); names compare without case.
struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__*;

inline constexpr WCHAR SERVICES_ACTIVE_DATABASEW[] = u"ServicesActive";
inline constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
inline constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;

struct SERVICE_STATUS_PROCESS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
  DWORD dwProcessId;
  DWORD dwServiceFlags;
};

using PFN_SC_NOTIFY_CALLBACK = VOID (*)(PVOID parameter);

inline constexpr DWORD SERVICE_NOTIFY_STATUS_CHANGE = 2;
// One bit per state: 1 << (state - 1).
inline constexpr DWORD SERVICE_NOTIFY_STOPPED = 0x01;
inline constexpr DWORD SERVICE_NOTIFY_START_PENDING = 0x02;
inline constexpr DWORD SERVICE_NOTIFY_STOP_PENDING = 0x04;
inline constexpr DWORD SERVICE_NOTIFY_RUNNING = 0x08;
inline constexpr DWORD SERVICE_NOTIFY_CONTINUE_PENDING = 0x10;
inline constexpr DWORD SERVICE_NOTIFY_PAUSE_PENDING = 0x20;
inline constexpr DWORD SERVICE_NOTIFY_PAUSED = 0x40;

struct SERVICE_NOTIFYW {
  DWORD dwVersion;
  PFN_SC_NOTIFY_CALLBACK pfnNotifyCallback;
  PVOID pContext;
  DWORD dwNotificationStatus;
  SERVICE_STATUS_PROCESS ServiceStatus;
  DWORD dwNotificationTriggered;
  LPWSTR pszServiceNames;
};
using PSERVICE_NOTIFYW = SERVICE_NOTIFYW*;

// How often an alertable wait looks at the manager's table again while notices are pending.
inline constexpr DWORD kServiceNoticePollMs = 250;

extern "C" {

// Connects to the manager and runs the first entry's service main routine on a thread of its own
// (argument count 1, the service's name), returning TRUE once that routine has returned. FALSE
// with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT in a process the manager did not start (nor a test
// named, um/control/services.h), ERROR_SERVICE_ALREADY_RUNNING while a dispatcher runs,
// ERROR_INVALID_PARAMETER for an empty table.
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table);

// The control handler of the running dispatcher's service (the name compared without case:
// ERROR_SERVICE_NOT_IN_EXE otherwise; no dispatcher: ERROR_FAILED_SERVICE_CONTROLLER_CONNECT).
// Null with the error, also when a test made registrations fail.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR service_name, LPHANDLER_FUNCTION_EX handler,
                                                    LPVOID context);

// Reports a status: kept as the service's current status and appended to its records in the
// manager's table. ERROR_INVALID_HANDLE for a handle not registered, ERROR_INVALID_PARAMETER for
// no record.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status);

// A handle to the manager: the machine must be null (else ERROR_NOT_SUPPORTED), the database null
// or SERVICES_ACTIVE_DATABASEW (else ERROR_DATABASE_DOES_NOT_EXIST); no table named:
// RPC_S_SERVER_UNAVAILABLE. Any access is granted.
SC_HANDLE OpenSCManagerW(LPCWSTR machine_name, LPCWSTR database_name, DWORD desired_access);
// A handle to an installed service: ERROR_INVALID_HANDLE for a handle not the manager's,
// ERROR_INVALID_NAME for no name, ERROR_SERVICE_DOES_NOT_EXIST for a name not in the table (a
// table that cannot be read counts as empty). A service marked for deletion still opens.
SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR service_name, DWORD desired_access);
// Closes a manager or service handle; a service handle's pending notices go with it, their
// callbacks never run. ERROR_INVALID_HANDLE for another value.
BOOL CloseServiceHandle(SC_HANDLE handle);
// Asks for `notify`'s callback once the service is in one of the states of `mask` (the
// SERVICE_NOTIFY_* bits above): the callback runs as an APC of the calling thread, so only in
// that thread's alertable waits (WaitForSingleObjectEx), with the notice filled in
// (dwNotificationStatus ERROR_SUCCESS, the status, dwNotificationTriggered the state's bit). A
// service already in such a state is due at once. A service marked for deletion (or removed) is
// due too, with dwNotificationStatus ERROR_SERVICE_MARKED_FOR_DELETE. The manager's table is
// looked at on entering each alertable wait and every kServiceNoticePollMs while one lasts, on the
// stand-in's clock. Returns ERROR_SUCCESS, ERROR_INVALID_HANDLE (not a service handle), or
// ERROR_INVALID_PARAMETER (no notice, a version other than SERVICE_NOTIFY_STATUS_CHANGE, no
// callback, or a mask of no state or of other bits); a notice is due once.
DWORD NotifyServiceStatusChangeW(SC_HANDLE service, DWORD mask, PSERVICE_NOTIFYW notify);

}  // extern "C"
