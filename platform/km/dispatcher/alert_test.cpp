// Alerting a thread for user mode (km::control::alert_thread): which waits it ends, when, and
// how long an alert that found no such wait stays.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>

#include "km/control/process.h"
#include "km/dispatcher.h"
#include "km/irql.h"
#include "km/status.h"
#include "km/thread.h"
#include "km/time.h"
#include "testing/kernel/background_thread.h"
#include "testing/kernel/kernel_fixture.h"
#include "testing/kernel/process_fixtures.h"

namespace {

using platform::seconds;
using testing_support::BackgroundThread;
using testing_support::TestProcess;

// One wait on two events of its own, made by a process's thread.
struct AlertedWait {
  enum class Call { Single, Any, All, Delay } call;
  KPROCESSOR_MODE mode;
  BOOLEAN alertable;
  std::optional<platform::Time> timeout;  // none: infinite; 0: a poll
  KIRQL irql = PASSIVE_LEVEL;
  bool signalled = false;  // the events' state
};

NTSTATUS make_alerted_wait(const AlertedWait& wait) {
  KEVENT events[2];
  for (KEVENT& event : events) KeInitializeEvent(&event, NotificationEvent, wait.signalled);
  PVOID objects[] = {&events[0], &events[1]};
  LARGE_INTEGER timeout{};
  if (wait.timeout) timeout.QuadPart = -*wait.timeout;
  PLARGE_INTEGER timeout_pointer = wait.timeout ? &timeout : nullptr;
  KIRQL old_irql;
  KeRaiseIrql(wait.irql, &old_irql);
  NTSTATUS status = STATUS_PENDING;
  switch (wait.call) {
    case AlertedWait::Call::Single:
      status = KeWaitForSingleObject(&events[0], UserRequest, wait.mode, wait.alertable, timeout_pointer);
      break;
    case AlertedWait::Call::Any:
    case AlertedWait::Call::All:
      status = KeWaitForMultipleObjects(2, objects, wait.call == AlertedWait::Call::Any ? WaitAny : WaitAll,
                                        UserRequest, wait.mode, wait.alertable, timeout_pointer, nullptr);
      break;
    case AlertedWait::Call::Delay:
      status = KeDelayExecutionThread(wait.mode, wait.alertable, timeout_pointer);
      break;
  }
  KeLowerIrql(old_irql);
  return status;
}

NTSTATUS user_mode_alert_poll() { return make_alerted_wait({AlertedWait::Call::Single, UserMode, TRUE, 0}); }

using AlertCall = AlertedWait::Call;
using AlertThreadTest = testing_support::KernelTest;

// A wait in progress, alerted one second after it began.
struct WaitInProgressCase {
  const char* name;
  AlertedWait wait;
  NTSTATUS status;
  platform::Time ended_after;  // since the wait began
};

class AlertWaitInProgressTest : public AlertThreadTest, public ::testing::WithParamInterface<WaitInProgressCase> {};

TEST_P(AlertWaitInProgressTest, EndsAsTheCaseSays) {
  const WaitInProgressCase& c = GetParam();
  TestProcess process(km::control::ProcessSpec{});
  ASSERT_NE(process.get(), nullptr);
  std::atomic<NTSTATUS> status{STATUS_PENDING};
  std::atomic<ULONGLONG> began{0};
  std::atomic<ULONGLONG> ended{0};
  BackgroundThread user([&] {
    EXPECT_TRUE(km::control::run_in_process(process.get(), [&] {
      began = KeQueryInterruptTime();
      status = make_alerted_wait(c.wait);
      ended = KeQueryInterruptTime();
    }));
  });
  advance(seconds(1));
  ASSERT_TRUE(km::control::alert_thread(process.get(), 0));
  user.join();
  EXPECT_EQ(status.load(), c.status);
  EXPECT_EQ(ended.load() - began.load(), static_cast<ULONGLONG>(c.ended_after));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AlertWaitInProgressTest,
    ::testing::Values(
        WaitInProgressCase{
            "SingleObjectWithoutTimeOut", {AlertCall::Single, UserMode, TRUE, {}}, STATUS_ALERTED, seconds(1)},
        // The alert ends the wait at once, not at its deadline.
        WaitInProgressCase{
            "SingleObjectWithTimeOut", {AlertCall::Single, UserMode, TRUE, seconds(10)}, STATUS_ALERTED, seconds(1)},
        WaitInProgressCase{"AnyOfTwoObjects", {AlertCall::Any, UserMode, TRUE, {}}, STATUS_ALERTED, seconds(1)},
        WaitInProgressCase{"Delay", {AlertCall::Delay, UserMode, TRUE, seconds(10)}, STATUS_ALERTED, seconds(1)},
        // Alerts are not APCs: a wait at APC_LEVEL sees them too.
        WaitInProgressCase{
            "AtApcLevel", {AlertCall::Single, UserMode, TRUE, {}, APC_LEVEL}, STATUS_ALERTED, seconds(1)},
        // Waits that do not take user-mode alerts run to their time-out.
        WaitInProgressCase{
            "UserModeNotAlertable", {AlertCall::Single, UserMode, FALSE, seconds(10)}, STATUS_TIMEOUT, seconds(10)},
        WaitInProgressCase{
            "KernelModeAlertable", {AlertCall::Single, KernelMode, TRUE, seconds(10)}, STATUS_TIMEOUT, seconds(10)},
        WaitInProgressCase{
            "KernelModeAlertableDelay", {AlertCall::Delay, KernelMode, TRUE, seconds(10)}, STATUS_SUCCESS, seconds(10)},
        // The scheduler waits for all objects or for any, so a wait for all sees no alert come.
        WaitInProgressCase{
            "ForAllOfTwoObjects", {AlertCall::All, UserMode, TRUE, seconds(10)}, STATUS_TIMEOUT, seconds(10)}),
    [](const ::testing::TestParamInfo<WaitInProgressCase>& param_info) { return std::string(param_info.param.name); });

// An alert made while the thread runs no wait: what its next wait does with it, and whether it is
// still pending afterwards (seen by a user-mode alertable poll).
struct PendingAlertCase {
  const char* name;
  AlertedWait wait;
  NTSTATUS status;
  bool still_pending;
};

class AlertPendingTest : public AlertThreadTest, public ::testing::WithParamInterface<PendingAlertCase> {};

TEST_P(AlertPendingTest, TheNextWaitSeesIt) {
  const PendingAlertCase& c = GetParam();
  TestProcess process(km::control::ProcessSpec{});
  ASSERT_NE(process.get(), nullptr);
  ASSERT_TRUE(km::control::alert_thread(process.get(), 0));
  NTSTATUS status = STATUS_PENDING;
  NTSTATUS poll_after = STATUS_PENDING;
  const ULONGLONG before = KeQueryInterruptTime();
  ASSERT_TRUE(km::control::run_in_process(process.get(), [&] {
    status = make_alerted_wait(c.wait);
    poll_after = user_mode_alert_poll();
  }));
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(poll_after, c.still_pending ? STATUS_ALERTED : STATUS_TIMEOUT);
  if (c.status == STATUS_ALERTED) {
    EXPECT_EQ(KeQueryInterruptTime(), before) << "ended as it began";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AlertPendingTest,
    ::testing::Values(
        PendingAlertCase{"Wait", {AlertCall::Single, UserMode, TRUE, {}}, STATUS_ALERTED, false},
        PendingAlertCase{"Poll", {AlertCall::Single, UserMode, TRUE, 0}, STATUS_ALERTED, false},
        PendingAlertCase{"PollingDelay", {AlertCall::Delay, UserMode, TRUE, 0}, STATUS_ALERTED, false},
        PendingAlertCase{"WaitForAll", {AlertCall::All, UserMode, TRUE, {}}, STATUS_ALERTED, false},
        PendingAlertCase{"AtApcLevel", {AlertCall::Any, UserMode, TRUE, {}, APC_LEVEL}, STATUS_ALERTED, false},
        // Signalled objects come before the alert, which waits on.
        PendingAlertCase{
            "SignalledObject", {AlertCall::Single, UserMode, TRUE, {}, PASSIVE_LEVEL, true}, STATUS_WAIT_0, true},
        PendingAlertCase{
            "AllSignalled", {AlertCall::All, UserMode, TRUE, 0, PASSIVE_LEVEL, true}, STATUS_SUCCESS, true},
        PendingAlertCase{
            "KernelModeAlertableWait", {AlertCall::Single, KernelMode, TRUE, seconds(1)}, STATUS_TIMEOUT, true},
        PendingAlertCase{
            "UserModeWaitNotAlertable", {AlertCall::Single, UserMode, FALSE, seconds(1)}, STATUS_TIMEOUT, true}),
    [](const ::testing::TestParamInfo<PendingAlertCase>& param_info) { return std::string(param_info.param.name); });

TEST_F(AlertThreadTest, AlertsDoNotAddUp) {
  TestProcess process(km::control::ProcessSpec{});
  ASSERT_NE(process.get(), nullptr);
  ASSERT_TRUE(km::control::alert_thread(process.get(), 0));
  ASSERT_TRUE(km::control::alert_thread(process.get(), 0));
  NTSTATUS statuses[2] = {STATUS_PENDING, STATUS_PENDING};
  ASSERT_TRUE(km::control::run_in_process(process.get(), [&] {
    statuses[0] = user_mode_alert_poll();
    statuses[1] = user_mode_alert_poll();
  }));
  EXPECT_EQ(statuses[0], STATUS_ALERTED);
  EXPECT_EQ(statuses[1], STATUS_TIMEOUT);
}

// Only the thread alerted sees it; a thread that is not there cannot be alerted.
TEST_F(AlertThreadTest, TheAlertBelongsToOneThread) {
  km::control::ProcessSpec spec;
  spec.thread_count = 2;
  TestProcess process(spec);
  ASSERT_NE(process.get(), nullptr);
  EXPECT_FALSE(km::control::alert_thread(process.get(), 2));
  ASSERT_TRUE(km::control::alert_thread(process.get(), 1));
  NTSTATUS statuses[2] = {STATUS_PENDING, STATUS_PENDING};
  for (ULONG index : {0u, 1u}) {
    ASSERT_TRUE(km::control::run_in_process(
        process.get(), [&] { statuses[index] = user_mode_alert_poll(); }, index));
  }
  EXPECT_EQ(statuses[0], STATUS_TIMEOUT);
  EXPECT_EQ(statuses[1], STATUS_ALERTED);
  km::control::end_process(process.get(), STATUS_SUCCESS);
  EXPECT_FALSE(km::control::alert_thread(process.get(), 0)) << "an ended process has no threads";
}

}  // namespace
