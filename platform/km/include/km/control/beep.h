// The PC speaker behind HalMakeBeep, for tests and host programs. Drivers never see it by name:
// HalMakeBeep is a routine they look up with MmGetSystemRoutineAddress, so a test removes it with
// set_system_routine("HalMakeBeep", nullptr) (km/control/system.h). Every kernel start silences
// the speaker, forgets the calls and accepts every frequency again. Any thread; not for driver
// code.
#pragma once

#include <vector>

#include "km/types.h"

namespace km::control {

// One call of HalMakeBeep.
struct BeepCall {
  ULONGLONG interrupt_time;  // when it was made (KeQueryInterruptTime)
  ULONG frequency;           // in Hz, as asked; 0 asks for silence
  BOOLEAN result;            // what the call returned: FALSE when the frequency was refused

  friend bool operator==(const BeepCall&, const BeepCall&) = default;
};

// Every call since the kernel started, oldest first.
std::vector<BeepCall> beep_calls();

// The frequency the speaker sounds now; 0 while it is silent.
ULONG speaker_frequency();

// While on, HalMakeBeep refuses every frequency but 0: it silences the speaker and returns FALSE,
// as on a system whose timer cannot make the tone.
void refuse_beep_frequencies(bool on);

}  // namespace km::control
