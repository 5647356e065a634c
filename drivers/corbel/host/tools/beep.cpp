// The speaker beep that stops by itself: Tools_Beep sounds the speaker through HalMakeBeep and arms
// one timer whose DPC silences it. A new beep cancels the stop of the one still sounding and arms
// its own, so the last beep's duration decides when the speaker falls silent.
//
// Kernel mode: Tools_Beep and the stop DPC up to DISPATCH_LEVEL; the module step at PASSIVE_LEVEL.

#include "common/auto_init.h"
#include "common/log.h"
#include "common/utils.h"
#include "corbel/tools.h"
#include "km/interlocked.h"
#include "km/status.h"
#include "km/timer.h"
#include "tools_internal.h"

LONG gBeepStopsInFlight = 0;

namespace {

using HalMakeBeepRoutine = BOOLEAN (*)(ULONG frequency);

// Found once at start; null on a system without a speaker routine. Written before any beep.
HalMakeBeepRoutine gHalMakeBeep = nullptr;
KTIMER gBeepTimer;
KDPC gBeepStopDpc;

// Timer units are 100 ns.
constexpr LONGLONG kTimeUnitsPerMillisecond = 10000;

// The timer is armed only while HalMakeBeep exists, so the DPC always finds it.
VOID stop_beep(PKDPC, PVOID, PVOID, PVOID) {
  gHalMakeBeep(0);
  InterlockedDecrement(&gBeepStopsInFlight);
}

}  // namespace

GVI_MODULE("Initialize_Tools", nullptr, Initialize_Tools, "Cleanup_Tools", Cleanup_Tools);

NTSTATUS Initialize_Tools() {
  gHalMakeBeep = reinterpret_cast<HalMakeBeepRoutine>(GetSystemRoutineByName(u"HalMakeBeep"));
  LOG_DBG("HalMakeBeep address: %p", reinterpret_cast<PVOID>(gHalMakeBeep));
  KeInitializeDpc(&gBeepStopDpc, stop_beep, nullptr);
  KeInitializeTimer(&gBeepTimer);
  return STATUS_SUCCESS;
}

VOID Cleanup_Tools() {
  // A stop cancelled here never runs: silence the speaker in its place, or it would sound on after
  // the driver is gone.
  if (KeCancelTimer(&gBeepTimer)) {
    InterlockedDecrement(&gBeepStopsInFlight);
    gHalMakeBeep(0);
  }
  // A stop whose timer has fired may still be queued or running: the DPC must not outlive its code.
  KeFlushQueuedDpcs();
}

extern "C" {

NTSTATUS Tools_Beep(ULONG frequency, ULONG duration_ms) {
  if (gHalMakeBeep == nullptr) {
    LOG_FAILED("HalMakeBeep presence check", STATUS_NOT_SUPPORTED);
    return STATUS_NOT_SUPPORTED;
  }
  if (KeCancelTimer(&gBeepTimer)) InterlockedDecrement(&gBeepStopsInFlight);  // its DPC will not run

  if (!gHalMakeBeep(duration_ms != 0 ? frequency : 0)) {
    LOG_FAILED("HalMakeBeep", STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  if (duration_ms == 0) return STATUS_SUCCESS;

  // Counted before it is armed, so the DPC can never bring the count below 0.
  InterlockedIncrement(&gBeepStopsInFlight);
  LARGE_INTEGER due;
  due.QuadPart = -static_cast<LONGLONG>(duration_ms) * kTimeUnitsPerMillisecond;
  // Another beep armed it in between: that beep's stop is replaced by this one.
  if (KeSetTimer(&gBeepTimer, due, &gBeepStopDpc)) InterlockedDecrement(&gBeepStopsInFlight);
  return STATUS_SUCCESS;
}

}  // extern "C"
