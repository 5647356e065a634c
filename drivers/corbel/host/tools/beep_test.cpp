// The beep: what the speaker hears and when, in virtual time, for sequences of Tools_Beep calls;
// a system without the speaker routine; and the unload with a stop still pending.
#include "km/control/beep.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "corbel/tools.h"
#include "km/control/system.h"
#include "km/interlocked.h"
#include "km/irql.h"
#include "km/status.h"
#include "km/system.h"
#include "km/time.h"
#include "testing/corbel/corbel_fixture.h"
#include "tools_internal.h"

namespace {

using corbel_testing::CorbelTest;
using km::control::BeepCall;

// Counts stops that are armed but have neither run nor been cancelled; every sequence expects it
// back at 0 once a second of virtual time has passed.
LONG stops_in_flight() { return ReadNoFence(&gBeepStopsInFlight); }

// A speaker call, with its time in milliseconds since the test's start.
struct Heard {
  LONGLONG at_ms;
  ULONG frequency;
  BOOLEAN result;

  friend bool operator==(const Heard&, const Heard&) = default;
  friend void PrintTo(const Heard& heard, std::ostream* out) {
    *out << "{" << heard.at_ms << " ms, " << heard.frequency << " Hz, " << (heard.result ? "TRUE" : "FALSE") << "}";
  }
};

class BeepTest : public CorbelTest {
 protected:
  void SetUp() override {
    CorbelTest::SetUp();
    start_ = KeQueryInterruptTime();
  }

  // Lets virtual time run to `at_ms` after the test's start.
  void advance_to(LONGLONG at_ms) const {
    // Advances by the gap between the target and the time already passed since SetUp, so steps at
    // 10 ms and then 30 ms advance 10 ms and then 20 ms.
    advance(platform::milliseconds(at_ms) - static_cast<platform::Time>(KeQueryInterruptTime() - start_));
  }

  std::vector<Heard> heard() const {
    std::vector<Heard> calls;
    for (const BeepCall& call : km::control::beep_calls()) {
      // Interrupt time is in 100 ns units, so a call 1,000,000 units after the start is heard at
      // 100 ms; the division truncates.
      calls.push_back({static_cast<LONGLONG>(call.interrupt_time - start_) / platform::kTimeUnitsPerMillisecond,
                       call.frequency, call.result});
    }
    return calls;
  }

 private:
  ULONGLONG start_ = 0;
};

// ---- Sequences of beeps

struct Step {
  LONGLONG at_ms;
  ULONG frequency;
  ULONG duration_ms;
  bool refused;  // the system refuses every frequency during this call
  NTSTATUS status;
};

struct Sequence {
  const char* name;
  std::vector<Step> steps;
  // Read straight after the last call, before virtual time moves on: 1 while a stop is still
  // pending, 0 when none is armed.
  LONG in_flight_after_last_step;
  std::vector<Heard> heard_within_a_second;
};

// Second entry traced: the beep at 0 arms its stop for 100 (count 1); the beep at 30 cancels that
// stop (count 0), sounds 880 and arms its own for 130 (count 1); at 130 the DPC silences the
// speaker and the count returns to 0.
const Sequence kSequences[] = {
    {"ABeepStopsItselfAfterItsDuration", {{0, 440, 100, false, STATUS_SUCCESS}}, 1, {{0, 440, TRUE}, {100, 0, TRUE}}},
    {"DurationZeroSilencesAndArmsNothing", {{0, 440, 0, false, STATUS_SUCCESS}}, 0, {{0, 0, TRUE}}},
    {"DurationZeroCutsASoundingBeepShortAndItsStopNeverRuns",
     {{0, 440, 100, false, STATUS_SUCCESS}, {30, 880, 0, false, STATUS_SUCCESS}},
     0,
     {{0, 440, TRUE}, {30, 0, TRUE}}},
    {"ASecondBeepReplacesTheFirstWithOnePendingStopAtItsOwnEnd",
     {{0, 440, 100, false, STATUS_SUCCESS}, {30, 880, 100, false, STATUS_SUCCESS}},
     1,
     {{0, 440, TRUE}, {30, 880, TRUE}, {130, 0, TRUE}}},
    {"ABeepAfterThePreviousOneStoppedArmsItsOwnStop",
     {{0, 440, 10, false, STATUS_SUCCESS}, {50, 880, 10, false, STATUS_SUCCESS}},
     1,
     {{0, 440, TRUE}, {10, 0, TRUE}, {50, 880, TRUE}, {60, 0, TRUE}}},
    {"ARefusedFrequencyArmsNothing", {{0, 440, 100, true, STATUS_INVALID_PARAMETER}}, 0, {{0, 440, FALSE}}},
    {"ARefusedFrequencyStillEndsTheBeepBeforeItWhoseStopNeverRuns",
     {{0, 440, 100, false, STATUS_SUCCESS}, {30, 880, 100, true, STATUS_INVALID_PARAMETER}},
     0,
     {{0, 440, TRUE}, {30, 880, FALSE}}},
};

class BeepSequenceTest : public BeepTest, public ::testing::WithParamInterface<Sequence> {};

TEST_P(BeepSequenceTest, SoundsAndStopsInVirtualTime) {
  const Sequence& sequence = GetParam();
  size_t refusals = 0;
  for (const Step& step : sequence.steps) {
    advance_to(step.at_ms);
    // Refusal lasts for this one call only, so the stops that run later are still heard with TRUE.
    km::control::refuse_beep_frequencies(step.refused);
    EXPECT_EQ(Tools_Beep(step.frequency, step.duration_ms), step.status) << "at " << step.at_ms << " ms";
    km::control::refuse_beep_frequencies(false);
    if (step.refused) ++refusals;
  }
  EXPECT_EQ(stops_in_flight(), sequence.in_flight_after_last_step);

  advance_to(1000);
  EXPECT_EQ(heard(), sequence.heard_within_a_second);
  EXPECT_EQ(km::control::speaker_frequency(), 0u);
  EXPECT_EQ(stops_in_flight(), 0);
  // Each refused step logs one failure of HalMakeBeep with the status Tools_Beep returns.
  EXPECT_EQ(count_lines("HalMakeBeep failed: 0xC000000D"), refusals);
}

INSTANTIATE_TEST_SUITE_P(Beeps, BeepSequenceTest, ::testing::ValuesIn(kSequences),
                         [](const ::testing::TestParamInfo<Sequence>& param) { return std::string(param.param.name); });

// ---- The module's start and unload

TEST_F(BeepTest, TheStartLogsWhereItFoundTheRoutine) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"HalMakeBeep");
  char expected[64];
  // Formatted as sixteen uppercase hex digits, as the log prints the routine's address;
  // Initialize_Tools logs it once, during the fixture's start.
  std::snprintf(expected, sizeof expected, "HalMakeBeep address: %016" PRIXPTR,
                reinterpret_cast<uintptr_t>(MmGetSystemRoutineAddress(&name)));
  EXPECT_EQ(count_lines(expected), 1u);
}

TEST_F(BeepTest, WorksAtDispatchLevel) {
  KIRQL old_irql;
  // The call and the arming of the timer both happen at DISPATCH_LEVEL, yet the stop still runs
  // 100 ms later.
  KeRaiseIrql(DISPATCH_LEVEL, &old_irql);
  const NTSTATUS status = Tools_Beep(440, 100);
  KeLowerIrql(old_irql);
  EXPECT_EQ(status, STATUS_SUCCESS);
  advance_to(1000);
  EXPECT_EQ(heard(), (std::vector<Heard>{{0, 440, TRUE}, {100, 0, TRUE}}));
}

TEST_F(BeepTest, TheUnloadSilencesABeepWhoseStopIsPendingAndNoStopRunsAfterIt) {
  advance_to(10);
  ASSERT_EQ(Tools_Beep(440, 100), STATUS_SUCCESS);
  advance_to(30);
  // The stop is due at 110; Cleanup_Tools cancels it, lowers the count and silences the speaker
  // itself at 30, so nothing is heard at 110.
  unload_corbel();
  EXPECT_EQ(stops_in_flight(), 0);
  EXPECT_EQ(km::control::speaker_frequency(), 0u);

  advance_to(1000);
  EXPECT_EQ(heard(), (std::vector<Heard>{{10, 440, TRUE}, {30, 0, TRUE}}));
}

TEST_F(BeepTest, TheUnloadAfterTheStopRanTouchesNothing) {
  ASSERT_EQ(Tools_Beep(440, 100), STATUS_SUCCESS);
  // The stop has already run at 100, so KeCancelTimer finds nothing pending and the unload adds no
  // speaker call.
  advance_to(200);
  unload_corbel();
  EXPECT_EQ(stops_in_flight(), 0);
  EXPECT_EQ(heard(), (std::vector<Heard>{{0, 440, TRUE}, {100, 0, TRUE}}));
}

// A system without HalMakeBeep.
class BeepMissingTest : public BeepTest {
 protected:
  // Runs before the module starts, so Initialize_Tools finds no routine and stores null.
  void prepare_system() override { km::control::set_system_routine("HalMakeBeep", nullptr); }
};

TEST_F(BeepMissingTest, EveryBeepIsNotSupportedAndTheSpeakerIsNeverTouched) {
  // A null routine is logged as sixteen zeros.
  EXPECT_EQ(count_lines("HalMakeBeep address: 0000000000000000"), 1u);
  for (ULONG duration_ms : {0u, 100u}) {
    EXPECT_EQ(Tools_Beep(440, duration_ms), STATUS_NOT_SUPPORTED) << duration_ms;
  }
  // Each of the two calls fails the presence check before touching the timer, so the count stays
  // at 0.
  EXPECT_EQ(count_lines("HalMakeBeep presence check failed: 0xC00000BB"), 2u);
  EXPECT_EQ(stops_in_flight(), 0);
  unload_corbel();
  // The timer was never armed, so the unload's cancel fails and the null routine is never called.
  EXPECT_TRUE(km::control::beep_calls().empty());
}

}  // namespace
