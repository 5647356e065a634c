/*
 * Exercises the internal state on a simulated kernel with virtual time and a registry double. It
 * covers the unload gate, which Moriad's device state and a "StopAccept" value set, and the
 * one-shot callbacks that run once when the gate opens. It also covers the subscription slots, the
 * "TraceMask" values the 15-second update copies into subscribers' variables, and the ways
 * Corbel's start can fail. Each test builds state through the fixture: start() brings Corbel up,
 * one_period() runs one update, and the tear-down unloads Corbel if a test left it started. The
 * namespace-scope callback counters are shared by all tests, so SetUp zeroes them before each one.
 */
#include "corbel/internal_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/registry.h"
#include "base/text.h"
#include "common/log.h"
#include "corbel/driver.h"
#include "internal_state_internal.h"
#include "km/control/pool.h"
#include "km/file.h"
#include "km/pool.h"
#include "km/rtl.h"
#include "km/status.h"
#include "moriad/moriad.h"
#include "testing/common/log_mask.h"
#include "testing/common/system_threads.h"
#include "testing/corbel/corbel_fixture.h"
#include "testing/kernel/kernel_fixture.h"

namespace {

using peers::moriad::Mode;
using platform::seconds;

// Sentinel written into every mask variable before a test, so that an expectation can tell a
// variable the code never wrote from one it set to 0.
constexpr ULONG kUntouched = 0xDEADBEEF;

// The drivers that take slots 0 to 3 in these tests: each has a service key of its own.
std::string service_key_text_of(ULONG slot) {
  // The slot number is appended to the key name, for example slot 2 gives "...\TestDriver2". Each
  // slot's "TraceMask" then lives under its own Parameters key, and values written for one slot
  // cannot reach another.
  return "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\TestDriver" + std::to_string(slot);
}
std::u16string service_key_of(ULONG slot) { return platform::to_utf16(service_key_text_of(slot)); }
// The key a test writes a slot's "TraceMask" into. The tests expect the update to read a
// subscriber's mask from its service key's Parameters subkey.
std::string parameters_of(ULONG slot) { return service_key_text_of(slot) + "\\Parameters"; }

// A counted string over `text`, which must outlive it.
UNICODE_STRING counted(const std::u16string& text) {
  UNICODE_STRING string;
  RtlInitUnicodeString(&string, text.c_str());
  return string;
}

// One-shot callbacks, one per slot: how often each ran, and how often while the test was inside
// InternalState_Subscribe.
std::array<std::atomic<int>, kInternalStateSlotCount> callback_calls;
// Counts only calls made while `subscribing` is set. This lets a test prove that a callback ran
// synchronously inside InternalState_Subscribe, not later on the updater's thread.
std::array<std::atomic<int>, kInternalStateSlotCount> calls_during_subscribe;
std::atomic<bool> subscribing{false};

// One instantiation per slot, because an InternalStateCallback takes no argument and so cannot
// otherwise know which slot's counter to bump.
template <ULONG Slot>
VOID count_call() {
  ++callback_calls[Slot];
  if (subscribing) ++calls_during_subscribe[Slot];
}
// Indexed by slot, so kCallbacks[s] bumps callback_calls[s] and calls_during_subscribe[s].
constexpr InternalStateCallback kCallbacks[] = {count_call<0>, count_call<1>, count_call<2>, count_call<3>,
                                                count_call<4>};

// Callbacks that call back in on their own thread, as a subscriber may.
VOID unsubscribe_own_slot_1() {
  ++callback_calls[1];
  // Gives up its own slot from inside its callback. CallbacksThatCallBackInRunOnce expects the
  // slot to be free afterwards and the callback still to run only once.
  InternalState_UnSubscribe(1);
}
VOID refresh_from_slot_2() {
  ++callback_calls[2];
  // Asks for a refresh from inside its callback. The test expects this nested refresh to find the
  // gate open and not to run any callback a second time.
  GetInternalState(TRUE);
}

// `path` lives only for this call, yet the tests later expect masks to be read periodically from
// the key it names.
NTSTATUS subscribe(ULONG slot, PULONG log_mask, const std::u16string& service_key, InternalStateCallback callback) {
  UNICODE_STRING path = counted(service_key);
  return InternalState_Subscribe(slot, log_mask, &path, callback);
}

// FALSE asks for no refresh, so this reports the gate as start-up or the last update left it,
// without a new query to Moriad.
bool gate_closed() { return (GetInternalState(FALSE) & UnloadGate) != 0; }

// A fresh kernel with an empty registry, Corbel not started, its log mask 0, and a copy of the
// Moriad double that a test installs when it wants the device to exist.
class InternalStateTest : public testing_support::KernelTest {
 protected:
  // The counters and masks are reset here because they are namespace-scope and would otherwise
  // carry over from the previous test.
  void SetUp() override {
    KernelTest::SetUp();
    common_testing::set_log_mask(0);
    for (ULONG slot = 0; slot < kInternalStateSlotCount; ++slot) {
      callback_calls[slot] = 0;
      calls_during_subscribe[slot] = 0;
      masks_[slot] = kUntouched;
    }
    // The double is only constructed here, not installed. A test that never calls moriad_reports
    // or install therefore runs with Moriad's device missing, which leaves the gate open at
    // start-up.
    moriad_.emplace(peers::moriad::state_file_in(sandbox_root()));
  }

  void TearDown() override {
    // Only a started Corbel is unloaded. The unload also releases subscriptions that still point
    // into masks_. Tests that call stop() clear started_, so the unload is never repeated.
    if (started_) {
      EXPECT_EQ(DllUnload(), STATUS_SUCCESS);
    }
    moriad_.reset();
    common_testing::set_log_mask(0);
    KernelTest::TearDown();
  }

  peers::moriad::Moriad& moriad() { return *moriad_; }

  // Moriad's device exists and reports `state` (protection active when not 0).
  void moriad_reports(uint32_t state) {
    // The state is set before install, so the very first query at start-up already sees it.
    moriad_->set_state(state);
    moriad_->install();
  }

  void start() {
    // An ASSERT failure returns only from this helper. started_ then stays false, so the tear-down
    // does not unload a Corbel that never started.
    ASSERT_EQ(corbel_testing::start_corbel(), STATUS_SUCCESS);
    started_ = true;
  }
  void stop() {
    ASSERT_EQ(DllUnload(), STATUS_SUCCESS);
    started_ = false;
  }

  // One period of "daInternalStateUpdater", and the run it brings to its end.
  static void one_period() {
    // Fifteen seconds is the updater's period, so advancing that far from any point in a period
    // crosses the next run. run_until_idle then lets the woken action finish, so checks made after
    // one_period see its effects.
    advance(seconds(15));
    run_until_idle();
  }

  // Without a callback, a subscription only takes part in mask propagation.
  NTSTATUS subscribe_test_driver(ULONG slot, InternalStateCallback callback = nullptr) {
    return subscribe(slot, &masks_[slot], service_key_of(slot), callback);
  }

  // Debug lines carry a prefix before the level text, so matching is on the ending. Each test
  // expects an exact count of matching lines, usually 1.
  size_t lines_ending_with(std::string_view message) const {
    const auto lines = debug_lines();
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.ends_with(message); }));
  }

  // The subscribers' log-mask variables; they outlive every subscription, which the tear-down's
  // unload releases.
  ULONG masks_[kInternalStateSlotCount];

 private:
  // Optional, so that each test gets a fresh double in SetUp and drops it in TearDown after the
  // unload.
  std::optional<peers::moriad::Moriad> moriad_;
  bool started_ = false;
};

// ---- The unload gate

enum class Device { missing, reports_0, reports_1, reports_high_bit, driver_absent, query_fails };

// One row of the gate table: how the device is set up before start, an optional "StopAccept"
// written after start, and the gate expected right after start and after one update.
struct GateCase {
  const char* why;
  Device device;
  std::optional<uint32_t> stop_accept;  // set after the start, which deletes it
  bool closed_at_start;
  bool closed_after_one_period;
};
// Lets gtest name a failing case by its `why` text instead of dumping the struct's bytes.
void PrintTo(const GateCase& c, std::ostream* out) { *out << c.why; }

// The gate closes only when the device reports a non-zero state. Once closed, it opens at the next
// update only if "StopAccept" is exactly 1. A missing device, an unloaded driver and a failed
// query all leave it open from the start.
const GateCase kGateCases[] = {
    {"no protection: the device reports 0", Device::reports_0, std::nullopt, false, false},
    {"protection active", Device::reports_1, std::nullopt, true, true},
    {"every non-zero state is active protection", Device::reports_high_bit, std::nullopt, true, true},
    {"an administrator allows the unload", Device::reports_1, 1, true, false},
    {"only 1 allows the unload", Device::reports_1, 2, true, true},
    {"0 does not allow it either", Device::reports_1, 0, true, true},
    {"no protection driver: nothing to guard", Device::missing, std::nullopt, false, false},
    {"the protection driver is not loaded", Device::driver_absent, std::nullopt, false, false},
    {"a failed query counts as no protection", Device::query_fails, std::nullopt, false, false},
};

class UnloadGateTest : public InternalStateTest, public ::testing::WithParamInterface<GateCase> {};

TEST_P(UnloadGateTest, OpensOnlyWithoutActiveProtectionOrWithStopAccept1) {
  const GateCase& c = GetParam();
  switch (c.device) {
    case Device::missing:
      break;
    case Device::reports_0:
      moriad_reports(0);
      break;
    case Device::reports_1:
      moriad_reports(1);
      break;
    case Device::reports_high_bit:
      // Only the top bit is set, to show that any non-zero state counts as active protection, not
      // just 1.
      moriad_reports(0x80000000);
      break;
    case Device::driver_absent:
      moriad().set_mode(Mode::absent);
      moriad().install();
      break;
    case Device::query_fails:
      moriad().set_mode(Mode::fails, STATUS_DEVICE_NOT_READY);
      moriad().install();
      break;
  }
  start();
  EXPECT_EQ(gate_closed(), c.closed_at_start) << c.why;
  // Written only after start, because start-up deletes "StopAccept" (see
  // StopAcceptIsDeletedAtStartSoAPermissionLastsOneRun).
  if (c.stop_accept) platform::registry().put_dword(kCorbelParametersKeyUtf8, "StopAccept", *c.stop_accept);
  one_period();
  EXPECT_EQ(gate_closed(), c.closed_after_one_period) << c.why;
}

INSTANTIATE_TEST_SUITE_P(Cases, UnloadGateTest, ::testing::ValuesIn(kGateCases));

// No time passes between set_state(0) and the refresh. The refresh re-queries Moriad on the
// calling thread, opens the gate and runs slot 3's pending callback before it returns.
TEST_F(InternalStateTest, ARefreshOpensTheGateAtOnceOnTheCallersThread) {
  moriad_reports(1);
  start();
  ASSERT_EQ(subscribe_test_driver(3, kCallbacks[3]), STATUS_SUCCESS);
  moriad().set_state(0);
  EXPECT_EQ(GetInternalState(TRUE) & UnloadGate, 0u);
  EXPECT_EQ(callback_calls[3], 1) << "no time had to pass";
}

// After start-up leaves the gate open, Moriad later reports 1, yet the gate stays open. A single
// recorded open shows that neither the update nor the refresh queried Moriad again.
TEST_F(InternalStateTest, TheGateNeverClosesAgainAndMoriadIsNoLongerAsked) {
  moriad_reports(0);
  start();
  ASSERT_FALSE(gate_closed());
  moriad().set_state(1);
  one_period();
  GetInternalState(TRUE);
  EXPECT_FALSE(gate_closed());
  EXPECT_EQ(moriad().opens().size(), 1u) << "only the update at start-up asked";
}

// Each query opens the device with read-data access and sends the same control code with no input
// and a 4-byte output buffer. The state is read as one 4-byte value.
TEST_F(InternalStateTest, AsksMoriadThroughItsDeviceAsTheDeviceExpects) {
  moriad_reports(1);
  start();
  GetInternalState(TRUE);
  const auto opens = moriad().opens();
  const auto controls = moriad().controls();
  ASSERT_EQ(opens.size(), 2u) << "at start-up and at the refresh";
  ASSERT_EQ(controls.size(), 2u);
  for (const auto& open : opens) EXPECT_NE(open.access & FILE_READ_DATA, 0u);
  for (const auto& control : controls) {
    EXPECT_EQ(control.code, 0x00224004u);
    EXPECT_TRUE(control.input.empty());
    EXPECT_EQ(control.output_length, 4u);
  }
  // Every handle was closed again: the tear-down's check of open handles would fail otherwise.
}

// ---- "StopAccept" at start-up

TEST_F(InternalStateTest, StopAcceptIsDeletedAtStartSoAPermissionLastsOneRun) {
  // The gate closes at start even though "StopAccept" was 1 before it, because start-up removed
  // the permission before the gate was decided.
  moriad_reports(1);
  platform::registry().put_dword(kCorbelParametersKeyUtf8, "StopAccept", 1);
  platform::registry().put_dword(kCorbelParametersKeyUtf8, "TraceMask", 7);
  start();
  EXPECT_FALSE(platform::registry().get_dword(kCorbelParametersKeyUtf8, "StopAccept").has_value());
  EXPECT_EQ(platform::registry().get_dword(kCorbelParametersKeyUtf8, "TraceMask"), 7u) << "only StopAccept goes";
  EXPECT_TRUE(gate_closed()) << "the deleted permission no longer counts";
}

// Without a Parameters key, start-up still succeeds and creates nothing. The state is exactly
// UnloadGate, with no other bit set.
TEST_F(InternalStateTest, AMissingParametersKeyIsNoError) {
  moriad_reports(1);
  start();
  EXPECT_FALSE(platform::registry().key_exists(kCorbelServiceKey)) << "nothing was created";
  EXPECT_EQ(GetInternalState(FALSE), UnloadGate);
}

// A service key from which start-up cannot reach "StopAccept". The status is the one DllInitialize
// is expected to return.
struct RefusedKeyCase {
  const char* why;
  std::u16string service_key;
  NTSTATUS status;
};
void PrintTo(const RefusedKeyCase& c, std::ostream* out) { *out << c.why; }

class StopAcceptNotDeletedTest : public InternalStateTest, public ::testing::WithParamInterface<RefusedKeyCase> {};

TEST_P(StopAcceptNotDeletedTest, FailsCorbelsStart) {
  const RefusedKeyCase& c = GetParam();
  // ERR level lets the one failure line reach debug_lines.
  common_testing::set_log_mask(LOG_LEVEL_ERR);
  UNICODE_STRING service_key = counted(c.service_key);
  EXPECT_EQ(DllInitialize(&service_key), c.status) << c.why;
  char line[64];
  // Builds the expected line in the log's own format: the status as eight upper-case hex digits.
  RtlStringCbPrintfA(line, sizeof line, "err  | process_auto_init failed: 0x%08X", static_cast<ULONG>(c.status));
  EXPECT_EQ(lines_ending_with(line), 1u) << c.why;
  // 0 is what GetInternalState returns while the state is not initialised (see
  // BeforeInitialisationNothingAnswers).
  EXPECT_EQ(GetInternalState(FALSE), 0u) << "the state is not initialised";
  // The tear-down finds no path left allocated and no thread running.
}

// The first key ends in a backslash, which leaves an empty final component. The second drops the
// leading backslash, so the name has no root key.
INSTANTIATE_TEST_SUITE_P(
    Cases, StopAcceptNotDeletedTest,
    ::testing::Values(RefusedKeyCase{"a trailing backslash makes an empty component",
                                     std::u16string(kCorbelServiceKey) + u"\\", STATUS_OBJECT_NAME_INVALID},
                      RefusedKeyCase{"a relative name without a root key", std::u16string(kCorbelServiceKey).substr(1),
                                     STATUS_OBJECT_PATH_SYNTAX_BAD}));

// ---- One-shot callbacks

TEST_F(InternalStateTest, PendingCallbacksRunOnceWhenTheGateOpens) {
  // Four subscriptions wait while the gate is closed. One update with Moriad still at 1 runs none
  // of them. The update after Moriad reports 0 runs each exactly once. Further updates,
  // unsubscription and the unload must not run them again.
  moriad_reports(1);
  start();
  for (ULONG slot = 0; slot <= 3; ++slot) ASSERT_EQ(subscribe_test_driver(slot, kCallbacks[slot]), STATUS_SUCCESS);
  one_period();
  for (ULONG slot = 0; slot <= 3; ++slot) EXPECT_EQ(callback_calls[slot], 0) << "the gate is still closed";

  moriad().set_state(0);
  one_period();
  for (ULONG slot = 0; slot <= 3; ++slot) EXPECT_EQ(callback_calls[slot], 1) << slot;

  one_period();
  for (ULONG slot = 0; slot <= 3; ++slot) EXPECT_EQ(InternalState_UnSubscribe(slot), STATUS_SUCCESS);
  stop();
  for (ULONG slot = 0; slot <= 3; ++slot) EXPECT_EQ(callback_calls[slot], 1) << slot;
}

TEST_F(InternalStateTest, SubscribingToAnOpenGateCallsBackBeforeSubscribeReturns) {
  start();  // no Moriad device: the gate opened at start-up
  ASSERT_FALSE(gate_closed());
  // The flag brackets only the Subscribe call, so a call counted during it proves the callback ran
  // before Subscribe returned.
  subscribing = true;
  EXPECT_EQ(subscribe_test_driver(3, kCallbacks[3]), STATUS_SUCCESS);
  subscribing = false;
  EXPECT_EQ(calls_during_subscribe[3], 1);

  one_period();
  EXPECT_EQ(InternalState_UnSubscribe(3), STATUS_SUCCESS);
  stop();
  EXPECT_EQ(callback_calls[3], 1);
}

// Unsubscribing runs the still-pending callback once and frees the slot. A second unsubscribe of
// the now-free slot succeeds and runs nothing, and the gate opening later does not call it again.
TEST_F(InternalStateTest, ACallbackWhoseGateNeverOpenedRunsAtUnsubscription) {
  moriad_reports(1);
  start();
  ASSERT_EQ(subscribe_test_driver(3, kCallbacks[3]), STATUS_SUCCESS);
  EXPECT_EQ(InternalState_UnSubscribe(3), STATUS_SUCCESS);
  EXPECT_EQ(callback_calls[3], 1);

  EXPECT_EQ(InternalState_UnSubscribe(3), STATUS_SUCCESS) << "a free slot";
  moriad().set_state(0);
  one_period();
  ASSERT_FALSE(gate_closed());
  EXPECT_EQ(callback_calls[3], 1);
}

// DllUnload runs every callback still pending, here those of slots 0 and 3, once each.
TEST_F(InternalStateTest, UnloadingRunsTheCallbacksStillPending) {
  moriad_reports(1);
  start();
  ASSERT_EQ(subscribe_test_driver(0, kCallbacks[0]), STATUS_SUCCESS);
  ASSERT_EQ(subscribe_test_driver(3, kCallbacks[3]), STATUS_SUCCESS);
  stop();
  EXPECT_EQ(callback_calls[0], 1);
  EXPECT_EQ(callback_calls[3], 1);
}

TEST_F(InternalStateTest, CallbacksThatCallBackInRunOnce) {
  moriad_reports(1);
  start();
  ASSERT_EQ(subscribe(1, &masks_[1], service_key_of(1), unsubscribe_own_slot_1), STATUS_SUCCESS);
  ASSERT_EQ(subscribe(2, &masks_[2], service_key_of(2), refresh_from_slot_2), STATUS_SUCCESS);
  // Distinct non-zero values, so that masks_[1] staying at kUntouched shows slot 1's value was
  // never read, not that it read as 0.
  platform::registry().put_dword(parameters_of(1), "TraceMask", 0x3);
  platform::registry().put_dword(parameters_of(2), "TraceMask", 0x7);

  moriad().set_state(0);
  // The whole state reads 0: the gate opened and no other bit is set. This one refresh runs both
  // callbacks and then reads the masks of the slots still in use.
  EXPECT_EQ(GetInternalState(TRUE), 0u);
  EXPECT_EQ(callback_calls[1], 1);
  EXPECT_EQ(masks_[1], kUntouched) << "the slot was given up before its mask was read";
  EXPECT_EQ(callback_calls[2], 1) << "its own refresh found the gate open already";
  EXPECT_EQ(masks_[2], 0x7u);
  // Accepting a new subscription in slot 1 shows the callback's own unsubscription really freed
  // it.
  EXPECT_EQ(subscribe_test_driver(1), STATUS_SUCCESS) << "slot 1 is free again";
}

// Unsubscription runs the pending callback, which unsubscribes slot 1 again from inside it. The
// count of 1 shows this nested call does not run the callback a second time.
TEST_F(InternalStateTest, ACallbackThatUnsubscribesAtItsUnsubscriptionRunsOnce) {
  moriad_reports(1);
  start();
  ASSERT_EQ(subscribe(1, &masks_[1], service_key_of(1), unsubscribe_own_slot_1), STATUS_SUCCESS);
  EXPECT_EQ(InternalState_UnSubscribe(1), STATUS_SUCCESS);
  EXPECT_EQ(callback_calls[1], 1);
}

// Subscriptions, refreshes and the deferred action race for the gate's opening; whoever wins,
// every callback runs exactly once.
struct Racer {
  // Each racer subscribes its own slot with its own mask variable. `subscribed` starts at
  // STATUS_PENDING, so a thread that never ran fails the check.
  ULONG slot;
  PULONG log_mask;
  NTSTATUS subscribed;
};

VOID race_for_the_gate(PVOID context) {
  auto* racer = static_cast<Racer*>(context);
  // Subscribe, refresh, kick the updater and refresh again. Each step can be the one that opens
  // the gate, depending on how the threads interleave.
  racer->subscribed = subscribe(racer->slot, racer->log_mask, service_key_of(racer->slot), kCallbacks[racer->slot]);
  GetInternalState(TRUE);
  DeferredActionsThreadKick(&daInternalStateUpdater);
  GetInternalState(TRUE);
}

TEST_F(InternalStateTest, ConcurrentSubscriptionsAndRefreshesCallEachCallbackOnce) {
  moriad_reports(1);
  start();
  // The state is set to 0 and the updater kicked before the racers start. The gate can then open
  // from the kick, a racer's refresh or a racer's subscription, whichever comes first.
  moriad().set_state(0);
  DeferredActionsThreadKick(&daInternalStateUpdater);
  std::vector<Racer> racers;
  // Slots 0 to 3 only: slot 4 is Corbel's own from start-up.
  for (ULONG slot = 0; slot <= 3; ++slot) racers.push_back({slot, &masks_[slot], STATUS_PENDING});
  common_testing::run_system_threads(race_for_the_gate, racers);
  // Drains any update still queued by the kicks before the counts are checked.
  run_until_idle();
  EXPECT_FALSE(gate_closed());
  for (const Racer& racer : racers) {
    EXPECT_EQ(racer.subscribed, STATUS_SUCCESS);
    EXPECT_EQ(callback_calls[racer.slot], 1) << racer.slot;
  }
}

// ---- Slots

TEST_F(InternalStateTest, CorbelStartsWithItsOwnSlot4) {
  // Slot 4 (kInternalStateSlotCorbel) is taken at start, so a second subscriber to it is refused.
  // Corbel's own mask stays 0 until the first update reads the Parameters value. The refused
  // variable is never written.
  platform::registry().put_dword(kCorbelParametersKeyUtf8, "TraceMask", LOG_LEVEL_ERR | LOG_LEVEL_WARN);
  start();
  ULONG other = kUntouched;
  EXPECT_EQ(subscribe(kInternalStateSlotCorbel, &other, service_key_of(0), nullptr), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(common_testing::log_mask(), 0u) << "not read at subscription";
  one_period();
  EXPECT_EQ(common_testing::log_mask(), ULONG{LOG_LEVEL_ERR | LOG_LEVEL_WARN});
  EXPECT_EQ(other, kUntouched);
}

// A second subscription to an occupied slot is refused. Only the first subscriber's variable
// (masks_[0], fed from TestDriver0) receives a value, and the refused callback never runs,
// although the gate is open.
TEST_F(InternalStateTest, SubscribingSlot3TwiceIsRefusedAndKeepsTheFirst) {
  start();
  platform::registry().put_dword(parameters_of(0), "TraceMask", 5);
  platform::registry().put_dword(parameters_of(1), "TraceMask", 9);
  ASSERT_EQ(subscribe(3, &masks_[0], service_key_of(0), nullptr), STATUS_SUCCESS);
  EXPECT_EQ(subscribe(3, &masks_[1], service_key_of(1), kCallbacks[1]), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(callback_calls[1], 0) << "the gate is open, but the refused subscriber is not called";
  one_period();
  EXPECT_EQ(masks_[0], 5u);
  EXPECT_EQ(masks_[1], kUntouched);
}

struct RefusedSubscription {
  const char* why;
  ULONG slot;
  bool log_mask;
  bool registry_path;
};
void PrintTo(const RefusedSubscription& c, std::ostream* out) { *out << c.why; }

class RefusedSubscriptionTest : public InternalStateTest, public ::testing::WithParamInterface<RefusedSubscription> {};

// Each case must give STATUS_INVALID_PARAMETER, the status for bad arguments. An uninitialised
// state gives STATUS_UNSUCCESSFUL instead.
TEST_P(RefusedSubscriptionTest, KeepsNothingAndCallsNothing) {
  const RefusedSubscription& c = GetParam();
  start();  // the gate is open: an accepted callback would run at once
  const std::u16string key = service_key_of(0);
  UNICODE_STRING path = counted(key);
  EXPECT_EQ(InternalState_Subscribe(c.slot, c.log_mask ? &masks_[0] : nullptr, c.registry_path ? &path : nullptr,
                                    kCallbacks[0]),
            STATUS_INVALID_PARAMETER)
      << c.why;
  EXPECT_EQ(callback_calls[0], 0) << c.why;
  // Subscribing slot 0 afterwards shows the refused call kept nothing in it.
  EXPECT_EQ(subscribe_test_driver(0), STATUS_SUCCESS) << "slot 0 stayed free";
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedSubscriptionTest,
                         ::testing::Values(RefusedSubscription{"there are five slots", kInternalStateSlotCount, true,
                                                               true},
                                           RefusedSubscription{"no variable to keep the mask in", 0, false, true},
                                           RefusedSubscription{"no registry path", 0, true, false}));

TEST_F(InternalStateTest, UnsubscribingASlotThatDoesNotExistDoesNothing) {
  start();
  // 0xFFFFFFFF is the largest ULONG. Out-of-range slots are ignored with success rather than
  // refused.
  EXPECT_EQ(InternalState_UnSubscribe(kInternalStateSlotCount), STATUS_SUCCESS);
  EXPECT_EQ(InternalState_UnSubscribe(0xFFFFFFFF), STATUS_SUCCESS);
}

// Before start and after the unload, refresh and query both return 0, subscription fails with
// STATUS_UNSUCCESSFUL, and unsubscription still succeeds without calling anything.
TEST_F(InternalStateTest, BeforeInitialisationNothingAnswers) {
  EXPECT_EQ(GetInternalState(FALSE), 0u);
  EXPECT_EQ(GetInternalState(TRUE), 0u);
  EXPECT_EQ(subscribe_test_driver(3, kCallbacks[3]), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(InternalState_UnSubscribe(3), STATUS_SUCCESS);
  EXPECT_EQ(callback_calls[3], 0);

  moriad_reports(1);
  start();
  EXPECT_EQ(GetInternalState(FALSE), UnloadGate);
  stop();
  EXPECT_EQ(GetInternalState(TRUE), 0u) << "nor after the clean-up";
  EXPECT_EQ(subscribe_test_driver(3), STATUS_UNSUCCESSFUL);
}

// ---- Log masks

TEST_F(InternalStateTest, TraceMaskReachesEveryUsedSlotWithinOnePeriod) {
  // Masks are not read at subscription; the update reads them. A removed value reads as 0. A slot
  // given up keeps the last value written into its variable (0xF), though its registry value
  // changes to 0x20.
  start();
  for (ULONG slot = 0; slot <= 3; ++slot) ASSERT_EQ(subscribe_test_driver(slot), STATUS_SUCCESS);
  EXPECT_EQ(masks_[0], kUntouched) << "not read at subscription";

  // Writing the values 7 s into the period shows a change made mid-period still arrives by the
  // next 15 s mark.
  advance(seconds(7));  // a change may come at any point of a period
  const ULONG first[] = {0x1, 0x3, 0x7, 0xF};
  for (ULONG slot = 0; slot <= 3; ++slot) platform::registry().put_dword(parameters_of(slot), "TraceMask", first[slot]);
  platform::registry().put_dword(kCorbelParametersKeyUtf8, "TraceMask", LOG_LEVEL_ERR);
  one_period();
  for (ULONG slot = 0; slot <= 3; ++slot) EXPECT_EQ(masks_[slot], first[slot]) << slot;
  EXPECT_EQ(common_testing::log_mask(), ULONG{LOG_LEVEL_ERR});

  EXPECT_EQ(InternalState_UnSubscribe(3), STATUS_SUCCESS);
  platform::registry().put_dword(parameters_of(0), "TraceMask", 0x3F);
  platform::registry().delete_value(platform::to_utf16(parameters_of(1)), u"TraceMask");
  platform::registry().put_dword(parameters_of(3), "TraceMask", 0x20);
  one_period();
  EXPECT_EQ(masks_[0], 0x3Fu);
  EXPECT_EQ(masks_[1], 0u) << "a value removed reads as 0";
  EXPECT_EQ(masks_[2], 0x7u);
  EXPECT_EQ(masks_[3], 0xFu) << "a free slot is left alone";
}

// A raw registry value of the given type and bytes under TestDriver0's Parameters key, and the
// mask it must give.
struct TraceMaskValue {
  const char* why;
  platform::RegType type;
  std::vector<uint8_t> data;
  ULONG expected;
};
void PrintTo(const TraceMaskValue& c, std::ostream* out) { *out << c.why; }

class TraceMaskValueTest : public InternalStateTest, public ::testing::WithParamInterface<TraceMaskValue> {};

// UpdateLogMask and the periodic update read the value alike.
TEST_P(TraceMaskValueTest, ReadsOnlyFourByteNumbers) {
  // The same value must give the same result from UpdateLogMask's direct read and from a refresh
  // updating slot 0's subscriber.
  const TraceMaskValue& c = GetParam();
  start();
  platform::registry().put_value(platform::to_utf16(parameters_of(0)), u"TraceMask", c.type, c.data);
  const std::u16string key = service_key_of(0);
  UNICODE_STRING service_key = counted(key);
  ULONG mask = kUntouched;
  EXPECT_EQ(UpdateLogMask(&service_key, &mask), STATUS_SUCCESS) << c.why;
  EXPECT_EQ(mask, c.expected) << c.why;

  ASSERT_EQ(subscribe_test_driver(0), STATUS_SUCCESS);
  GetInternalState(TRUE);
  EXPECT_EQ(masks_[0], c.expected) << c.why;
}

// Type and size both count. The 4 bytes {0x2F,0,0,0} as REG_DWORD give 0x2F, but 4 bytes as REG_SZ
// or as big-endian dword give 0. Eight bytes give 0 even as REG_BINARY.
INSTANTIATE_TEST_SUITE_P(
    Cases, TraceMaskValueTest,
    ::testing::Values(
        TraceMaskValue{"a REG_DWORD", platform::RegType::Dword, {0x2F, 0, 0, 0}, 0x2F},
        TraceMaskValue{"4 bytes of REG_BINARY", platform::RegType::Binary, {0x0F, 0, 0, 0}, 0x0F},
        TraceMaskValue{"text is no number", platform::RegType::Sz, {u'7', 0, 0, 0}, 0},
        TraceMaskValue{"8 bytes are too long", platform::RegType::Qword, {7, 0, 0, 0, 0, 0, 0, 0}, 0},
        TraceMaskValue{"8 bytes of REG_BINARY too", platform::RegType::Binary, {7, 0, 0, 0, 0, 0, 0, 0}, 0},
        TraceMaskValue{"3 bytes are too short", platform::RegType::Binary, {7, 0, 0}, 0},
        TraceMaskValue{"a big-endian dword is another type", platform::RegType::DwordBigEndian, {0, 0, 0, 7}, 0}));

// UpdateLogMask reads once into the given variable. A missing key gives 0 with success, and a
// later registry change is not followed, because the variable is not subscribed. A null argument
// gives STATUS_INVALID_PARAMETER and leaves the mask as it was.
TEST_F(InternalStateTest, UpdateLogMaskReadsOnceAndReportsBuildingThePath) {
  start();
  const std::u16string key = service_key_of(0);
  UNICODE_STRING service_key = counted(key);
  ULONG mask = kUntouched;
  EXPECT_EQ(UpdateLogMask(&service_key, &mask), STATUS_SUCCESS);
  EXPECT_EQ(mask, 0u) << "no key: 0";

  platform::registry().put_dword(parameters_of(0), "TraceMask", 0x7);
  EXPECT_EQ(UpdateLogMask(&service_key, &mask), STATUS_SUCCESS);
  EXPECT_EQ(mask, 0x7u);
  platform::registry().put_dword(parameters_of(0), "TraceMask", 0xF);
  one_period();
  EXPECT_EQ(mask, 0x7u) << "a variable read once is not followed";

  EXPECT_EQ(UpdateLogMask(nullptr, &mask), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(mask, 0x7u);
  EXPECT_EQ(UpdateLogMask(&service_key, nullptr), STATUS_INVALID_PARAMETER);
}

// The lower-cased key path still finds the value, because registry names compare without case. A
// missing value gives 0.
TEST_F(InternalStateTest, RegReadDwordAtPathReadsAnyValueOfAKey) {
  start();
  platform::registry().put_dword(kCorbelParametersKeyUtf8, "Other", 42);
  std::u16string other_case(kCorbelParametersKey);
  for (char16_t& c : other_case) c = platform::lower_case(c);
  UNICODE_STRING key_path = counted(other_case);
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"Other");
  EXPECT_EQ(RegReadDwordAtPath(&key_path, &name), 42u) << "names compare without case";
  RtlInitUnicodeString(&name, u"Missing");
  EXPECT_EQ(RegReadDwordAtPath(&key_path, &name), 0u);
}

// ---- Corbel's start

TEST_F(InternalStateTest, CorbelLogsFromTheRefreshAfterItsStartOn) {
  // Corbel's mask is 0 throughout start-up, so nothing it logs then is printed. The first refresh
  // sets the mask to 0xF, after which the unload's debug lines appear once each.
  platform::registry().put_dword(kCorbelParametersKeyUtf8, "TraceMask", 0xF);
  start();
  run_until_idle();
  EXPECT_TRUE(debug_lines().empty()) << "start-up lines stay unprinted: the mask was 0";

  GetInternalState(TRUE);
  EXPECT_EQ(common_testing::log_mask(), 0xFu);
  stop();
  EXPECT_EQ(lines_ending_with("dbg  | DllUnload"), 1u);
  EXPECT_EQ(lines_ending_with("dbg  | Cleanup routine: InternalState_Cleanup"), 1u);
}

TEST_F(InternalStateTest, CorbelsStartFailsAndCleansUpWhenItsSubscriptionFails) {
  // A service key so long that each Parameters path built from it is one pool block of the string
  // owner "tUSn" (the size classes stop at 4096 bytes); slot 4's path is the last such block that
  // a start allocates.
  std::u16string key = kCorbelServiceKey;
  while (key.size() < 2100) key += u"\\Nested";
  UNICODE_STRING service_key = counted(key);
  // The first start only counts how many blocks of this tag one start allocates. The unload then
  // frees them, so the second attempt begins from the same point.
  const ULONG tag = km::pool_tag("tUSn");
  const uint64_t before = km::control::pool_stats(tag).allocations;
  ASSERT_EQ(DllInitialize(&service_key), STATUS_SUCCESS);
  const uint64_t blocks_of_a_start = km::control::pool_stats(tag).allocations - before;
  ASSERT_EQ(DllUnload(), STATUS_SUCCESS);
  ASSERT_GE(blocks_of_a_start, 2u) << "Corbel's own path and slot 4's";

  common_testing::set_log_mask(LOG_LEVEL_ERR);
  // With n equal to that count, the failing allocation is the last one of the tag a start makes,
  // which the comment above names as slot 4's path. Start then returns
  // STATUS_INSUFFICIENT_RESOURCES, logs the subscription failure once and runs the clean-up pass.
  km::control::fail_nth_allocation(tag, blocks_of_a_start);
  EXPECT_EQ(DllInitialize(&service_key), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(lines_ending_with("err  | InternalState_Subscribe failed: 0xC000009A"), 1u);
  EXPECT_EQ(GetInternalState(FALSE), 0u) << "the clean-up pass ran";

  common_testing::set_log_mask(0);
  // A normal start must succeed after the failed one.
  start();  // and nothing was left behind that would stop a new start
}

}  // namespace
