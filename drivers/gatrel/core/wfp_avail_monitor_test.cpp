// Following the filtering engine's state: which notices build the layers and which remove them,
// notices that overlap each other, the start and the unload, and an unload while callouts are busy.

#include "wfp_avail_monitor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "km/status.h"
#include "settings/gatrel_test_support.h"
#include "testing/kernel/background_thread.h"
#include "wfp/control/engine.h"

namespace {

using gatrel_testing::GatrelTest;
using platform::seconds;
using wfp::control::EngineCall;

// What a build and a teardown of the layers log, once each.
constexpr char kBuilt[] = "Detected TL_INSPECT_SUBLAYER_LOW_PRIORITY (estBaseLowerPriority) weight: 2";
constexpr char kTornDown[] = "Closing WFP engine";

// The ALE connect callout (IPv4), which the teardown unregisters first.
constexpr GUID kConnectV4CalloutKey = {0x43f82d66, 0x8a7e, 0x4f40, {0x91, 0xdc, 0xfe, 0x62, 0x64, 0xf1, 0xdb, 0x04}};

bool layers_built() {
  const wfp::control::EngineObjects objects = wfp::control::engine_objects();
  return objects.providers.size() == 1 && !objects.registrations.empty();
}

struct NoticeCase {
  FWPM_SERVICE_STATE at_load;
  std::vector<FWPM_SERVICE_STATE> notices;
  size_t builds;
  size_t teardowns;  // before the unload
  bool built_after;
  const char* why;
};

const NoticeCase kNoticeCases[] = {
    {FWPM_SERVICE_RUNNING, {}, 1, 0, true, "a running engine at load counts as a transition into running"},
    {FWPM_SERVICE_STOPPED, {}, 0, 0, false, "a stopped engine at load: nothing yet"},
    {FWPM_SERVICE_STOPPED, {FWPM_SERVICE_START_PENDING, FWPM_SERVICE_RUNNING}, 1, 0, true, "start: built on 1 -> 3"},
    {FWPM_SERVICE_RUNNING,
     {FWPM_SERVICE_STOP_PENDING, FWPM_SERVICE_STOPPED},
     1,
     1,
     false,
     "stop: removed once, on 3 -> 2"},
    {FWPM_SERVICE_RUNNING,
     {FWPM_SERVICE_STOP_PENDING, FWPM_SERVICE_STOPPED, FWPM_SERVICE_START_PENDING, FWPM_SERVICE_RUNNING},
     2,
     1,
     true,
     "restart: removed, then built again"},
    {FWPM_SERVICE_RUNNING, {FWPM_SERVICE_RUNNING, FWPM_SERVICE_RUNNING}, 1, 0, true, "repeated running notices"},
    {FWPM_SERVICE_STOPPED,
     {FWPM_SERVICE_START_PENDING, FWPM_SERVICE_STOP_PENDING, FWPM_SERVICE_STOPPED},
     0,
     0,
     false,
     "between states that are not running"},
    {FWPM_SERVICE_START_PENDING, {FWPM_SERVICE_RUNNING, FWPM_SERVICE_RUNNING}, 1, 0, true, "start pending at load"},
};

class WfpAvailMonitorNoticeTest : public GatrelTest, public testing::WithParamInterface<NoticeCase> {
 protected:
  bool filter_engine_running() const override { return GetParam().at_load == FWPM_SERVICE_RUNNING; }
};

TEST_P(WfpAvailMonitorNoticeTest, BuildsAndRemovesExactlyOnTransitions) {
  const NoticeCase& c = GetParam();
  if (c.at_load == FWPM_SERVICE_START_PENDING) wfp::control::set_service_state(FWPM_SERVICE_START_PENDING);
  run_until_idle();
  ASSERT_EQ(load_gatrel(), STATUS_SUCCESS);
  for (FWPM_SERVICE_STATE state : c.notices) wfp::control::set_service_state(state);
  run_until_idle();
  EXPECT_EQ(count_lines(kBuilt), c.builds);
  EXPECT_EQ(count_lines(kTornDown), c.teardowns);
  EXPECT_EQ(layers_built(), c.built_after);
  ASSERT_EQ(unload_gatrel(), STATUS_SUCCESS);
  EXPECT_FALSE(layers_built());
  EXPECT_TRUE(wfp::control::engine_objects().registrations.empty());
}

INSTANTIATE_TEST_SUITE_P(Sequences, WfpAvailMonitorNoticeTest, testing::ValuesIn(kNoticeCases));

// Two notifier threads: notices may overlap each other, the start and the unload.
class WfpAvailMonitorOverlapTest : public GatrelTest {
 protected:
  void SetUp() override {
    GatrelTest::SetUp();
    wfp::control::set_concurrent_notices(true);
  }

  // The engine reaches the running state and the notice that builds is held in `call`: the notices
  // before it have all run, so what follows meets a build in progress.
  void start_engine_with_the_build_held(EngineCall call) {
    wfp::control::set_service_state(FWPM_SERVICE_START_PENDING);
    run_until_idle();
    wfp::control::hold_calls(call);
    wfp::control::set_service_state(FWPM_SERVICE_RUNNING);
    run_until_idle();
  }
};

TEST_F(WfpAvailMonitorOverlapTest, AStopNoticeWaitsForTheBuildInProgress) {
  ASSERT_EQ(load_gatrel(), STATUS_SUCCESS);
  // Held at its first callout registration, the build has its engine session open.
  start_engine_with_the_build_held(EngineCall::kCalloutRegister);
  ASSERT_EQ(wfp::control::held_call_count(), 1u);
  wfp::control::set_service_state(FWPM_SERVICE_STOP_PENDING);
  run_until_idle();
  EXPECT_EQ(count_lines("BFE service state changed to 2 (Not available)"), 1u) << "the stop notice arrived";
  EXPECT_EQ(count_lines(kTornDown), 0u) << "and waits for the build: no teardown under its feet";
  wfp::control::release_held_calls();
  run_until_idle();
  // The engine stopped under the build, so its next management call failed and the build undid
  // itself; the stop notice then found nothing left to remove.
  EXPECT_EQ(count_lines("WFPLayersInitialize failed: 0xC002001B"), 1u);
  EXPECT_EQ(count_lines(kTornDown), 1u);
  const wfp::control::EngineObjects objects = wfp::control::engine_objects();
  EXPECT_TRUE(objects.registrations.empty());
  EXPECT_EQ(objects.sessions, 0u);
  wfp::control::set_service_state(FWPM_SERVICE_STOPPED);
  run_until_idle();
  EXPECT_EQ(count_lines(kTornDown), 1u) << "2 -> 0 is no transition";
}

class WfpAvailMonitorStartOverlapTest : public WfpAvailMonitorOverlapTest {
 protected:
  bool filter_engine_running() const override { return true; }
};

TEST_F(WfpAvailMonitorStartOverlapTest, AStopNoticeWaitsForTheBuildOfTheStart) {
  wfp::control::hold_calls(EngineCall::kCalloutRegister);
  NTSTATUS load_status = STATUS_PENDING;
  testing_support::BackgroundThread load([&] { load_status = load_gatrel(); });
  run_until_idle();
  ASSERT_EQ(wfp::control::held_call_count(), 1u) << "DriverEntry builds the layers and waits in the build";
  wfp::control::set_service_state(FWPM_SERVICE_STOP_PENDING);
  run_until_idle();
  EXPECT_EQ(count_lines("BFE service state changed to 2 (Not available)"), 1u);
  EXPECT_EQ(count_lines(kTornDown), 0u) << "the stop notice waits for the start's build";
  wfp::control::release_held_calls();
  load.join();
  // The engine stopped under the build: the start fails as the build did and leaves nothing.
  EXPECT_EQ(load_status, RPC_NT_SERVER_UNAVAILABLE);
  EXPECT_EQ(count_lines("DriverEntry failed: 0xC002001B"), 1u);
  const wfp::control::EngineObjects objects = wfp::control::engine_objects();
  EXPECT_TRUE(objects.registrations.empty());
  EXPECT_EQ(objects.sessions, 0u);
  EXPECT_EQ(objects.subscriptions, 0u);
}

TEST_F(WfpAvailMonitorOverlapTest, TwoRunningNoticesAtOnceBuildOnce) {
  ASSERT_EQ(load_gatrel(), STATUS_SUCCESS);
  wfp::control::hold_calls(EngineCall::kEngineOpen);
  wfp::control::set_service_state(FWPM_SERVICE_RUNNING);
  wfp::control::set_service_state(FWPM_SERVICE_RUNNING);
  run_until_idle();
  wfp::control::release_held_calls();
  run_until_idle();
  EXPECT_EQ(count_lines(kBuilt), 1u);
  EXPECT_EQ(count_lines("Callout (ALE_AUTH_CONNECT_V4) is already registered"), 0u);
  EXPECT_TRUE(layers_built());
}

TEST_F(WfpAvailMonitorOverlapTest, UnloadWaitsForANoticeInProgress) {
  ASSERT_EQ(load_gatrel(), STATUS_SUCCESS);
  start_engine_with_the_build_held(EngineCall::kEngineOpen);
  ASSERT_EQ(wfp::control::held_call_count(), 1u);
  testing_support::BackgroundThread unload([this] { EXPECT_EQ(unload_gatrel(), STATUS_SUCCESS); });
  run_until_idle();
  EXPECT_FALSE(unload.finished()) << "the unload waits for the build";
  EXPECT_EQ(count_lines(kTornDown), 0u);
  wfp::control::release_held_calls();
  unload.join();
  EXPECT_EQ(count_lines(kBuilt), 1u);
  EXPECT_EQ(count_lines(kTornDown), 1u);
  const wfp::control::EngineObjects objects = wfp::control::engine_objects();
  EXPECT_TRUE(objects.registrations.empty());
  EXPECT_EQ(objects.subscriptions, 0u);
}

class WfpAvailMonitorBusyTest : public GatrelTest {
 protected:
  bool filter_engine_running() const override { return true; }
};

TEST_F(WfpAvailMonitorBusyTest, AnUnloadWithACalloutBusy12TimesEndsClean) {
  ASSERT_EQ(load_gatrel(), STATUS_SUCCESS);
  wfp::control::answer_busy_on_unregister(kConnectV4CalloutKey, 12);
  ASSERT_EQ(unload_gatrel(), STATUS_SUCCESS);
  EXPECT_EQ(count_lines("Callouts are busy... We will retry after timeout."), 12u);
  EXPECT_TRUE(wfp::control::engine_objects().registrations.empty());
}

TEST_F(WfpAvailMonitorBusyTest, ARestartAfterATeardownGaveUpBuildsAgain) {
  ASSERT_EQ(load_gatrel(), STATUS_SUCCESS);
  // Busy through all ten attempts of the stop's teardown, free again at the restart.
  wfp::control::answer_busy_on_unregister(kConnectV4CalloutKey, 10);
  wfp::control::stop_service();
  run_until_idle();
  advance(seconds(3));  // ten attempts, 200 ms apart
  run_until_idle();
  EXPECT_EQ(count_lines("Callouts are busy... We will retry after timeout."), 10u) << "an engine stop gives up";
  EXPECT_FALSE(wfp::control::engine_objects().registrations.empty()) << "the busy callout stays registered";
  wfp::control::start_service();
  run_until_idle();
  EXPECT_EQ(count_lines(kBuilt), 2u);
  EXPECT_TRUE(layers_built());
}

}  // namespace
