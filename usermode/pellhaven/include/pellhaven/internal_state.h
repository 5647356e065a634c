// Stop protection: the service refuses to be stopped while Moriad's device reports protection and
// no stop permission ("StopAccept" under the service's Parameters key) is set. InternalState polls
// the device every 5000 ms on a worker thread, and at once on INTERROGATE, and switches
// SERVICE_ACCEPT_STOP through the accepted-controls callback the service module gives it.
//
//   device query                                  StopAccept                      SERVICE_ACCEPT_STOP
//   fails (absent, access denied, request error,  not read                        set
//          a state other than 0, 1, 2)
//   state 0                                       not read                        set
//   state 1 or 2                                  missing, or not 4 bytes, or 0   clear
//   state 1 or 2                                  nonzero                         set
#pragma once

#include <functional>
#include <string>

#include "um/ntdevice.h"
#include "um/synch.h"
#include "um_common/deferred_action.h"

inline constexpr WCHAR kMoriadDeviceName[] = u"\\Device\\Moriad_Sys";
inline constexpr DWORD IOCTL_MORIAD_QUERY_STATE = 0x00224004;
// The stop permission under HKLM\SYSTEM\CurrentControlSet\Services\<service>\Parameters.
inline constexpr WCHAR kStopAcceptValueName[] = u"StopAccept";
// The access the device is opened for.
inline constexpr ACCESS_MASK kMoriadDeviceAccess = 0x12019F;
// What the query gives when ntdll or one of its routines cannot be found.
inline constexpr HRESULT kNtdllRoutineMissing = static_cast<HRESULT>(0xD0000001);

// ntdll's NtCreateFile and NtClose, looked up at run time (GetModuleHandleW, GetProcAddress);
// null where a lookup failed. The process keeps one set for its life (Process()).
struct NtdllRoutines {
  NtdllRoutines();
  static NtdllRoutines& Process();

  HMODULE ntdll = nullptr;
  NtCreateFileRoutine createFile = nullptr;
  NtCloseRoutine close = nullptr;
};

// Opens \Device\Moriad_Sys; the NTSTATUS of a failed open as an HRESULT (bit 28 set).
HRESULT OpenMoriadDevice(const NtdllRoutines& routines, HANDLE* device);
// Closes it with NtClose (a handle is dropped unclosed when NtClose cannot be found).
void CloseMoriadDevice(const NtdllRoutines& routines, HANDLE device);

// The device's 32-bit state through `device`, or through a handle of its own when `device` is null
// or INVALID_HANDLE_VALUE. S_OK for 0, 1 and 2; E_UNEXPECTED for another value; the HRESULT of the
// open's NTSTATUS, or of the control's Win32 error; kNtdllRoutineMissing.
HRESULT QueryDeviceState(HANDLE device, DWORD* state, const NtdllRoutines& routines = NtdllRoutines::Process());

class InternalState {
 public:
  // Takes (controls, accept) and answers whether the change was made.
  using AcceptedControlsCallback = std::function<bool(DWORD, bool)>;
  static constexpr DWORD kPollPeriodMs = 5000;
  // How long Initialize waits for the first poll. That poll has to end before the service reports
  // RUNNING, so that its change is refused and STOP stays refused until the second poll, one
  // period later. A first poll not over within a period is hung on the device: the start goes on
  // rather than stay pending for it.
  static constexpr DWORD kFirstPollWaitMs = kPollPeriodMs;

  // The lock, the first-poll event and the worker's init event; a failure is thrown as HRXEx
  // (AtlThrow).
  explicit InternalState(const NtdllRoutines& routines = NtdllRoutines::Process());
  ~InternalState();
  InternalState(const InternalState&) = delete;
  InternalState& operator=(const InternalState&) = delete;

  // Stores the callback and the service name and starts the poller; its first poll runs at once, and
  // Initialize returns once that poll is over (after kFirstPollWaitMs at most). A poller whose
  // thread cannot start is dropped and the service runs without it.
  void Initialize(AcceptedControlsCallback callback, const std::u16string& serviceName);
  // Stops the poller and drops its action; an HRXEx is logged, not thrown.
  void Shutdown();
  // One poll, under the lock: the device, then "StopAccept" while protection is active, then
  // the callback when the decision changed (a refused change is tried again at the next poll).
  void UpdateInternalState();

 private:
  const NtdllRoutines& m_routines;
  AcceptedControlsCallback m_callback;
  CDeferredAction<WPSkipFirstWait<WPSleep>, 0xFFFFFFFF> m_worker;
  std::u16string m_serviceName;
  CRITICAL_SECTION m_lock;
  HANDLE m_polled;            // manual reset: set by each poll of the worker
  bool m_stopBlocked = true;  // the last decision applied through the callback since this start
};
