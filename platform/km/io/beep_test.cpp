// HalMakeBeep as drivers find it, and the speaker tests read.
#include "km/control/beep.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/clock.h"
#include "km/control/kernel.h"
#include "km/control/system.h"
#include "km/irql.h"
#include "km/system.h"
#include "km/time.h"
#include "testing/kernel/kernel_fixture.h"

namespace {

using BeepTest = testing_support::KernelTest;
using km::control::BeepCall;
using HalMakeBeepRoutine = BOOLEAN (*)(ULONG frequency);

// Looks the routine up by name, as a driver must, rather than calling it directly. Length and
// MaximumLength are 22: 11 UTF-16 units times 2 bytes, with the terminator not counted. Returns
// nullptr whenever the system routine table holds no entry under that name.
HalMakeBeepRoutine find_hal_make_beep() {
  UNICODE_STRING name{22, 22, const_cast<PWCH>(u"HalMakeBeep")};
  return reinterpret_cast<HalMakeBeepRoutine>(MmGetSystemRoutineAddress(&name));
}

// Each call is recorded with the interrupt time it began at. The two advance() calls therefore put
// the second and third records 5 and 10 ms after the first, and a call to 880 replaces 440 without
// an explicit silence.
TEST_F(BeepTest, EachCallSilencesThenSoundsItsFrequencyAndIsRecordedWithItsTime) {
  HalMakeBeepRoutine beep = find_hal_make_beep();
  ASSERT_NE(beep, nullptr);
  EXPECT_EQ(km::control::speaker_frequency(), 0u);
  const ULONGLONG start = KeQueryInterruptTime();

  EXPECT_TRUE(beep(440));
  EXPECT_EQ(km::control::speaker_frequency(), 440u);
  advance(platform::milliseconds(5));
  EXPECT_TRUE(beep(880));
  EXPECT_EQ(km::control::speaker_frequency(), 880u);
  advance(platform::milliseconds(5));
  EXPECT_TRUE(beep(0));
  EXPECT_EQ(km::control::speaker_frequency(), 0u);

  const std::vector<BeepCall> expected = {{start, 440, TRUE},
                                          {start + platform::milliseconds(5), 880, TRUE},
                                          {start + platform::milliseconds(10), 0, TRUE}};
  EXPECT_EQ(km::control::beep_calls(), expected);
}

// The clock never advances here, so every record carries the same time. The refused 880 still
// silences the 440 before it, because the speaker is set to 0 whenever a call is not accepted. A
// frequency of 0 is accepted even while refusing.
TEST_F(BeepTest, ARefusedFrequencyLeavesTheSpeakerSilentAndSilenceIsNeverRefused) {
  HalMakeBeepRoutine beep = find_hal_make_beep();
  ASSERT_NE(beep, nullptr);
  ASSERT_TRUE(beep(440));
  km::control::refuse_beep_frequencies(true);
  EXPECT_FALSE(beep(880));
  EXPECT_EQ(km::control::speaker_frequency(), 0u);
  EXPECT_TRUE(beep(0));

  km::control::refuse_beep_frequencies(false);
  EXPECT_TRUE(beep(880));
  EXPECT_EQ(km::control::speaker_frequency(), 880u);
  const ULONGLONG now = KeQueryInterruptTime();
  const std::vector<BeepCall> expected = {{now, 440, TRUE}, {now, 880, FALSE}, {now, 0, TRUE}, {now, 880, TRUE}};
  EXPECT_EQ(km::control::beep_calls(), expected);
}

// HalMakeBeep takes only a host mutex, so a call at DISPATCH_LEVEL behaves as one at
// PASSIVE_LEVEL.
TEST_F(BeepTest, WorksAtDispatchLevel) {
  HalMakeBeepRoutine beep = find_hal_make_beep();
  ASSERT_NE(beep, nullptr);
  KIRQL old_irql;
  KeRaiseIrql(DISPATCH_LEVEL, &old_irql);
  const BOOLEAN sounded = beep(1000);
  KeLowerIrql(old_irql);
  EXPECT_TRUE(sounded);
  EXPECT_EQ(km::control::speaker_frequency(), 1000u);
}

// set_system_routine with nullptr makes the name look missing. reset_system_routines puts the
// registered entry back.
TEST_F(BeepTest, ASystemWithoutTheRoutineLooksItUpInVainUntilTheTableIsReset) {
  km::control::set_system_routine("HalMakeBeep", nullptr);
  EXPECT_EQ(find_hal_make_beep(), nullptr);
  km::control::reset_system_routines();
  EXPECT_NE(find_hal_make_beep(), nullptr);
}

// start_speaker clears the frequency, the refusal and the records, then registers the same
// function again. The pointer found before the stop therefore equals the one found after it.
TEST_F(BeepTest, AKernelStartSilencesTheSpeakerForgetsTheCallsAndRestoresTheRoutine) {
  HalMakeBeepRoutine beep = find_hal_make_beep();
  ASSERT_NE(beep, nullptr);
  ASSERT_TRUE(beep(440));
  km::control::refuse_beep_frequencies(true);
  km::control::set_system_routine("HalMakeBeep", nullptr);
  ASSERT_TRUE(km::control::stop_kernel().empty());

  km::control::start_kernel(kernel_config());
  EXPECT_EQ(km::control::speaker_frequency(), 0u);
  EXPECT_TRUE(km::control::beep_calls().empty());
  ASSERT_EQ(find_hal_make_beep(), beep);
  EXPECT_TRUE(beep(440));
}

}  // namespace
