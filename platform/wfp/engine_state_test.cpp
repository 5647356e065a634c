// The engine's service state, its notices and what a stop removes.

#include <atomic>

#include "engine_test_support.h"

namespace {

using wfp::control::EngineCall;
using wfp_testing::EngineTest;
using wfp_testing::kHighSubLayer;
using wfp_testing::kProvider;

// One notice as record_notice saw it: the state, the IRQL the callback ran at, and whether its
// thread was a system thread. The tests use it to check where the engine delivers notices.
struct SeenNotice {
  FWPM_SERVICE_STATE state;
  KIRQL irql;
  bool system_thread;
};

// A function-local static shared by every callback in the process; SetUp clears it, so each case
// starts with no notices recorded.
std::vector<SeenNotice>& seen_notices() {
  static std::vector<SeenNotice> seen;
  return seen;
}

// Ignores its context and appends one entry per call, so the vector's size counts the notices
// delivered to all subscriptions together.
void record_notice(void*, FWPM_SERVICE_STATE state) {
  seen_notices().push_back({state, KeGetCurrentIrql(), PsIsSystemThread(PsGetCurrentThread()) != FALSE});
}

// The service starts stopped here.
class EngineStateTest : public EngineTest {
 protected:
  // The engine exists but its service begins at FWPM_SERVICE_STOPPED; each case moves the state
  // itself through start_service, stop_service or set_service_state.
  bool filter_engine_running() const override { return false; }

  void SetUp() override {
    EngineTest::SetUp();
    seen_notices().clear();
  }

  // Passes device_ as the device object. A failed subscription is reported through EXPECT_EQ, and
  // the returned handle then stays null.
  HANDLE subscribe(FWPM_SERVICE_STATE_CHANGE_CALLBACK0 callback = record_notice, void* context = nullptr) {
    HANDLE handle = nullptr;
    EXPECT_EQ(FwpmBfeStateSubscribeChanges0(&device_, callback, context, &handle), STATUS_SUCCESS);
    return handle;
  }

  // Only its non-null address matters, as the device object that the subscription calls receive.
  char device_ = 0;
};

// Each state set through the control call is answered at once by FwpmBfeStateGet0. The loop ends
// back at STOPPED, where the case began.
TEST_F(EngineStateTest, StateGetAnswersTheStateTheTestSets) {
  EXPECT_EQ(FwpmBfeStateGet0(), FWPM_SERVICE_STOPPED);
  for (FWPM_SERVICE_STATE state :
       {FWPM_SERVICE_START_PENDING, FWPM_SERVICE_RUNNING, FWPM_SERVICE_STOP_PENDING, FWPM_SERVICE_STOPPED}) {
    wfp::control::set_service_state(state);
    EXPECT_EQ(FwpmBfeStateGet0(), state);
  }
}

// start_service and stop_service each pass through a pending state, so one subscription sees four
// notices. run_until_idle lets them all be delivered before the checks.
TEST_F(EngineStateTest, NoticesRunInOrderAtPassiveLevelOnASystemThread) {
  HANDLE handle = subscribe();
  wfp::control::start_service();
  wfp::control::stop_service();
  run_until_idle();
  ASSERT_EQ(seen_notices().size(), 4u);
  const FWPM_SERVICE_STATE expected[] = {FWPM_SERVICE_START_PENDING, FWPM_SERVICE_RUNNING, FWPM_SERVICE_STOP_PENDING,
                                         FWPM_SERVICE_STOPPED};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(seen_notices()[i].state, expected[i]) << i;
    EXPECT_EQ(seen_notices()[i].irql, PASSIVE_LEVEL);
    EXPECT_TRUE(seen_notices()[i].system_thread);
  }
  EXPECT_EQ(FwpmBfeStateUnsubscribeChanges0(handle), STATUS_SUCCESS);
}

// A single state change with two subscriptions calls record_notice once for each subscription,
// which gives two entries.
TEST_F(EngineStateTest, EachSubscriptionGetsEveryNotice) {
  HANDLE first = subscribe();
  HANDLE second = subscribe();
  wfp::control::set_service_state(FWPM_SERVICE_START_PENDING);
  run_until_idle();
  EXPECT_EQ(seen_notices().size(), 2u);
  EXPECT_EQ(FwpmBfeStateUnsubscribeChanges0(first), STATUS_SUCCESS);
  EXPECT_EQ(FwpmBfeStateUnsubscribeChanges0(second), STATUS_SUCCESS);
}

// The first notice holds the notifier thread until the test has unsubscribed.
struct HeldNotice {
  // Set by the callback from inside the START_PENDING notice, so the test unsubscribes only while
  // that notice is known to be running.
  KEVENT entered;
  // Set by the test after unsubscribing. Both are notification events, so each stays signalled
  // once set.
  KEVENT unsubscribed;
};

// Records every notice, but blocks only in START_PENDING; any other state returns right after it
// is recorded.
void hold_the_first_notice(void* context, FWPM_SERVICE_STATE state) {
  auto* held = static_cast<HeldNotice*>(context);
  record_notice(nullptr, state);
  if (state != FWPM_SERVICE_START_PENDING) return;
  KeSetEvent(&held->entered, 0, FALSE);
  KeWaitForSingleObject(&held->unsubscribed, Executive, KernelMode, FALSE, nullptr);
}

// start_service queues START_PENDING and then RUNNING. The test unsubscribes while the first is
// held, so exactly one recorded notice shows the running one finished and the queued one was
// dropped. The second unsubscribe fails because the handle is already gone.
TEST_F(EngineStateTest, AnUnsubscribedCallbackFinishesItsNoticeButGetsNoQueuedOne) {
  HeldNotice held;
  KeInitializeEvent(&held.entered, NotificationEvent, FALSE);
  KeInitializeEvent(&held.unsubscribed, NotificationEvent, FALSE);
  HANDLE handle = subscribe(hold_the_first_notice, &held);
  wfp::control::start_service();
  KeWaitForSingleObject(&held.entered, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(FwpmBfeStateUnsubscribeChanges0(handle), STATUS_SUCCESS);
  KeSetEvent(&held.unsubscribed, 0, FALSE);
  run_until_idle();
  ASSERT_EQ(seen_notices().size(), 1u);
  EXPECT_EQ(seen_notices()[0].state, FWPM_SERVICE_START_PENDING);
  EXPECT_EQ(FwpmBfeStateUnsubscribeChanges0(handle), STATUS_INVALID_HANDLE);
}

// A null device, callback or handle output each answer STATUS_INVALID_PARAMETER, and a null handle
// to unsubscribe answers STATUS_INVALID_HANDLE. The final check shows no failed call left a
// subscription behind.
TEST_F(EngineStateTest, SubscriptionArgumentsAreChecked) {
  HANDLE handle = nullptr;
  EXPECT_EQ(FwpmBfeStateSubscribeChanges0(nullptr, record_notice, nullptr, &handle), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(FwpmBfeStateSubscribeChanges0(&device_, nullptr, nullptr, &handle), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(FwpmBfeStateSubscribeChanges0(&device_, record_notice, nullptr, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(FwpmBfeStateUnsubscribeChanges0(nullptr), STATUS_INVALID_HANDLE);
  EXPECT_EQ(wfp::control::engine_objects().subscriptions, 0u);
}

// The first notice waits for the second: with one notifier thread they would deadlock.
struct Rendezvous {
  // Signalled by the RUNNING notice; the START_PENDING notice waits on it.
  KEVENT second_ran;
  // Callbacks that returned. A count of 2 means both notices finished, which can only happen if
  // they ran at the same time.
  std::atomic<int> finished{0};
};

// START_PENDING blocks until a later notice signals second_ran, so it returns only if another
// notice runs meanwhile.
void wait_for_the_second(void* context, FWPM_SERVICE_STATE state) {
  auto* rendezvous = static_cast<Rendezvous*>(context);
  if (state == FWPM_SERVICE_START_PENDING) {
    KeWaitForSingleObject(&rendezvous->second_ran, Executive, KernelMode, FALSE, nullptr);
  } else {
    KeSetEvent(&rendezvous->second_ran, 0, FALSE);
  }
  ++rendezvous->finished;
}

// set_concurrent_notices lets two notices be delivered at once. Without it, the START_PENDING
// callback would wait forever.
TEST_F(EngineStateTest, TwoNoticesRunAtOnceWhenTheTestAsks) {
  wfp::control::set_concurrent_notices(true);
  Rendezvous rendezvous;
  KeInitializeEvent(&rendezvous.second_ran, NotificationEvent, FALSE);
  HANDLE handle = subscribe(wait_for_the_second, &rendezvous);
  wfp::control::start_service();
  run_until_idle();
  EXPECT_EQ(rendezvous.finished.load(), 2);
  EXPECT_EQ(FwpmBfeStateUnsubscribeChanges0(handle), STATUS_SUCCESS);
}

// While the service is stopped, opening answers RPC_NT_SERVER_UNAVAILABLE. Once the service runs,
// the open succeeds with either authentication service.
TEST_F(EngineStateTest, SessionsOpenOnlyWhileTheServiceRuns) {
  HANDLE engine = nullptr;
  EXPECT_EQ(FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, nullptr, &engine), RPC_NT_SERVER_UNAVAILABLE);
  wfp::control::start_service();
  ASSERT_EQ(FwpmEngineOpen0(nullptr, RPC_C_AUTHN_DEFAULT, nullptr, nullptr, &engine), STATUS_SUCCESS);
  EXPECT_EQ(FwpmEngineClose0(engine), STATUS_SUCCESS);
}

// Stops the service during an open transaction. Providers, sublayers and filters all go, but the
// session is still counted. It answers SERVER_UNAVAILABLE while stopped and SESSION_ABORTED once
// the service runs again, and it can be closed exactly once.
TEST_F(EngineStateTest, AStopRemovesEveryObjectAndAbortsTheSessions) {
  wfp::control::start_service();
  HANDLE engine = nullptr;
  ASSERT_EQ(FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, nullptr, &engine), STATUS_SUCCESS);
  ASSERT_EQ(add_provider(engine, kProvider), STATUS_SUCCESS);
  ASSERT_EQ(add_sublayer(engine, kHighSubLayer, 1), STATUS_SUCCESS);
  add_filter(engine, filter_record(kHighSubLayer, FWP_ACTION_BLOCK));
  ASSERT_EQ(FwpmTransactionBegin0(engine, 0), STATUS_SUCCESS);

  wfp::control::stop_service();
  wfp::control::EngineObjects objects = wfp::control::engine_objects();
  EXPECT_TRUE(objects.providers.empty());
  EXPECT_TRUE(objects.sublayers.empty());
  EXPECT_TRUE(objects.filters.empty());
  EXPECT_EQ(objects.sessions, 1u);
  EXPECT_EQ(add_provider(engine, kProvider), RPC_NT_SERVER_UNAVAILABLE);
  EXPECT_EQ(FwpmTransactionCommit0(engine), RPC_NT_SERVER_UNAVAILABLE);

  wfp::control::start_service();
  EXPECT_EQ(add_provider(engine, kProvider), STATUS_FWP_SESSION_ABORTED);
  EXPECT_EQ(FwpmEngineClose0(engine), STATUS_SUCCESS);
  EXPECT_EQ(FwpmEngineClose0(engine), STATUS_INVALID_HANDLE);
}

// stop_engine reports leftovers in the order this case checks: open sessions, the sublayer, the
// registered callout, then the subscription. None of them is closed here, so the engine must be
// started again afterwards.
TEST_F(EngineStateTest, TheStopListsWhatCallersLeftBehind) {
  wfp::control::start_service();
  HANDLE engine = nullptr;
  ASSERT_EQ(FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, nullptr, &engine), STATUS_SUCCESS);
  ASSERT_EQ(add_sublayer(engine, kHighSubLayer, 1), STATUS_SUCCESS);
  FWPS_CALLOUT0 callout{wfp_testing::test_key(1), 0, wfp_testing::classify0, nullptr, nullptr};
  ASSERT_EQ(FwpsCalloutRegister0(&device_, &callout, nullptr), STATUS_SUCCESS);
  subscribe();

  std::vector<std::string> problems = wfp::control::stop_engine();
  ASSERT_EQ(problems.size(), 4u);
  EXPECT_EQ(problems[0], "1 engine session(s) still open");
  EXPECT_NE(problems[1].find("sublayer"), std::string::npos);
  EXPECT_NE(problems[2].find("still registered"), std::string::npos);
  EXPECT_EQ(problems[3], "engine state subscription still active");
  // The tear-down checks a fresh engine.
  wfp::control::start_engine();
}

// Here the whole engine is stopped, not just its service. Every entry then answers
// RPC_NT_SERVER_UNAVAILABLE and the state reads STOPPED. The empty list shows the fixture had left
// nothing behind.
TEST_F(EngineStateTest, WithoutAnEngineEveryRoutineAnswersThatTheServiceIsUnavailable) {
  ASSERT_TRUE(wfp::control::stop_engine().empty());
  HANDLE handle = nullptr;
  EXPECT_EQ(FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, nullptr, &handle), RPC_NT_SERVER_UNAVAILABLE);
  EXPECT_EQ(FwpmBfeStateSubscribeChanges0(&device_, record_notice, nullptr, &handle), RPC_NT_SERVER_UNAVAILABLE);
  FWPS_CALLOUT0 callout{wfp_testing::test_key(1), 0, wfp_testing::classify0, nullptr, nullptr};
  EXPECT_EQ(FwpsCalloutRegister0(&device_, &callout, nullptr), RPC_NT_SERVER_UNAVAILABLE);
  EXPECT_EQ(FwpmBfeStateGet0(), FWPM_SERVICE_STOPPED);
  wfp::control::start_engine();
}

// hold_calls makes the subscription wait at its entry on the background thread. run_until_idle
// leaves it counted by held_call_count until release_held_calls lets it finish.
TEST_F(EngineStateTest, AHeldSubscriptionWaitsUntilReleased) {
  wfp::control::hold_calls(EngineCall::kBfeStateSubscribeChanges);
  HANDLE handle = nullptr;
  // STATUS_PENDING marks that the call has not returned yet.
  std::atomic<NTSTATUS> status{STATUS_PENDING};
  testing_support::BackgroundThread thread(
      [&] { status = FwpmBfeStateSubscribeChanges0(&device_, record_notice, nullptr, &handle); });
  run_until_idle();
  EXPECT_EQ(wfp::control::held_call_count(), 1u);
  EXPECT_EQ(status.load(), STATUS_PENDING);
  wfp::control::release_held_calls();
  thread.join();
  EXPECT_EQ(status.load(), STATUS_SUCCESS);
  EXPECT_EQ(wfp::control::held_call_count(), 0u);
  EXPECT_EQ(FwpmBfeStateUnsubscribeChanges0(handle), STATUS_SUCCESS);
}

}  // namespace
