// The PC speaker and HalMakeBeep, the routine that drives it. HalMakeBeep is not an import of the
// stand-in: the kernel registers it in the system routine table at start, and drivers find it
// with MmGetSystemRoutineAddress, as they must on Windows, where the routine may be missing.
// Any IRQL: the speaker is guarded by a host mutex held only for a few instructions.

#include "km/control/beep.h"

#include <mutex>

#include "km/system.h"
#include "km/time.h"

namespace km {
namespace {

struct Speaker {
  std::mutex mutex;
  ULONG frequency = 0;
  bool refusing = false;
  std::vector<control::BeepCall> calls;
};

// Never destroyed: a driver may still beep while the process runs its exit handlers.
Speaker& speaker() {
  static Speaker* instance = new Speaker;
  return *instance;
}

// Silences the speaker, then sounds `frequency` unless it is 0 or refused.
BOOLEAN HalMakeBeep(ULONG frequency) {
  const ULONGLONG now = KeQueryInterruptTime();
  Speaker& state = speaker();
  std::lock_guard lock(state.mutex);
  const BOOLEAN accepted = frequency == 0 || !state.refusing ? TRUE : FALSE;
  state.frequency = accepted ? frequency : 0;
  state.calls.push_back({now, frequency, accepted});
  return accepted;
}

}  // namespace

void start_speaker() {
  Speaker& state = speaker();
  {
    std::lock_guard lock(state.mutex);
    state.frequency = 0;
    state.refusing = false;
    state.calls.clear();
  }
  register_system_routine("HalMakeBeep", reinterpret_cast<void*>(&HalMakeBeep));
}

}  // namespace km

namespace km::control {

std::vector<BeepCall> beep_calls() {
  Speaker& state = speaker();
  std::lock_guard lock(state.mutex);
  return state.calls;
}

ULONG speaker_frequency() {
  Speaker& state = speaker();
  std::lock_guard lock(state.mutex);
  return state.frequency;
}

void refuse_beep_frequencies(bool on) {
  Speaker& state = speaker();
  std::lock_guard lock(state.mutex);
  state.refusing = on;
}

}  // namespace km::control
