/*
 * Tests the manager's module through the shared fixture: the service entry kept by the early step,
 * and what a configuration update logs and copies. Also covered are a start whose removal checker
 * cannot start, and the leak rounds of cleanup. The log is checked by counting lines. The cleanup
 * time is read from the interrupt time before and after stop_manager.
 */
#include <gtest/gtest.h>

#include "corbel/service_ids.h"
#include "km/time.h"
#include "km/timer.h"
#include "vconn_manager_test_support.h"

namespace {

using namespace vconn_manager_testing;
using platform::milliseconds;

class VconnModuleTest : public VconnManagerTest {
 protected:
  // The log prefix. The number after it is the new lifetime in milliseconds.
  static constexpr char kLifetimeLine[] = "Vconn configuration update: UDPVirtualConnectionLifeTime is set to ";
  static constexpr char kLeakLine[] = "Detected 1 leaked connection objects";
};

TEST_F(VconnModuleTest, TheEarlyStepKeepsTheServiceOfConnectionDecisions) {
  ASSERT_NE(VconnServiceTdiWfp(), nullptr);
  EXPECT_EQ(VconnServiceTdiWfp(), Config_LookupDicServiceID(u"TDI&WFP"));
  EXPECT_EQ(VconnServiceTdiWfp()->id, SERVICE_ID_TDI_WFP);
}

TEST_F(VconnModuleTest, AConfigurationUpdateLogsTheLifetimeOnlyWhenItChangesAndCopiesTheLearningModeBit) {
  // The start-up snapshot's default, 15 s, is the manager's own.
  EXPECT_EQ(count_lines_containing(kLifetimeLine), 0u);
  EXPECT_FALSE(VconnLearningModeOn());

  // 20000 differs from the 15 s default, so one line is logged. The second policy repeats 20000
  // and logs none. The third returns to 15000, which differs again.
  publish_policy(sd87::writer::CurrentServerPolicyRecord().UDPVirtualConnectionLifeTime(20000), 1);
  EXPECT_EQ(count_lines(std::string(kLifetimeLine) + "20000"), 1u);
  EXPECT_FALSE(VconnLearningModeOn());

  // With an end time: Corbel turns learning mode without one off before the manager copies it.
  publish_policy(sd87::writer::CurrentServerPolicyRecord()
                     .UDPVirtualConnectionLifeTime(20000)
                     .learning_mode_on(true)
                     .learning_mode_end_time(20991231235959),
                 2);
  EXPECT_EQ(count_lines_containing(kLifetimeLine), 1u) << "unchanged";
  EXPECT_TRUE(VconnLearningModeOn());

  publish_policy(sd87::writer::CurrentServerPolicyRecord().UDPVirtualConnectionLifeTime(15000), 3);
  EXPECT_EQ(count_lines(std::string(kLifetimeLine) + "15000"), 1u);
  EXPECT_FALSE(VconnLearningModeOn());
}

TEST_F(VconnModuleTest, AStartThatCannotStartTheRemovalCheckerFailsAndUnsubscribes) {
  stop_manager();
  // With the action not ready, the manual start fails with STATUS_NO_SUCH_DEVICE (0xC000000E), and
  // Initialize_Vconn runs Cleanup_Vconn. The flag is restored right after so later steps find the
  // action prepared.
  daPendedRemovingVconnReadyToCleanupChecker.ready = 0;  // as if the module table had not prepared it
  EXPECT_EQ(Initialize_Vconn(), STATUS_NO_SUCH_DEVICE);
  daPendedRemovingVconnReadyToCleanupChecker.ready = 1;
  EXPECT_EQ(count_lines("DeferredActionsThreadManualStart(daPendedRemovingVconnReadyToCleanupChecker) failed: "
                        "0xC000000E"),
            1u);
  // A policy published after the failed start writes no lifetime line, showing that the cleanup
  // unsubscribed the update handler.
  publish_policy(sd87::writer::CurrentServerPolicyRecord().UDPVirtualConnectionLifeTime(20000), 1);
  EXPECT_EQ(count_lines_containing(kLifetimeLine), 0u) << "no longer subscribed";
}

TEST_F(VconnModuleTest, CleanupWaitsThreeRoundsOf200MsForAVconnSomeoneHoldsAndReportsTheLeak) {
  FakeControl control;
  const ULONG64 cookie = create(ipv4(192, 0, 2, 10, 50000), ipv4(198, 51, 100, 7, 443), kVconnOutbound, 10, control);
  // Held as an enumeration of the connection helper holds it, past the transport's close.
  VconnObj* held = nullptr;
  // This strong reference outlives the close, so the vconn stays held while cleanup runs.
  ASSERT_EQ(VconnGetConnectionStrongPtrByCookie(cookie, &held), STATUS_SUCCESS);
  VconnCloseConnection(cookie);
  EXPECT_EQ(control.references, 1) << "the transport was let go";

  const ULONG64 before = KeQueryInterruptTime();
  stop_manager();
  // Exactly three 200 ms sleeps pass, and nothing else moves the interrupt time here.
  EXPECT_EQ(KeQueryInterruptTime() - before, static_cast<ULONG64>(milliseconds(600)));
  EXPECT_EQ(count_lines(kLeakLine), 4u) << "one a round and one after the last";
  EXPECT_EQ(ReadUCharNoFence(&held->closed), 1);
  VconnRelease(&held);  // the last reference: freed now
}

// A reference released by a timer's DPC while cleanup is sleeping.
struct HeldVconn {
  VconnObj* vconn = nullptr;
  KTIMER timer;
  KDPC dpc;
};

VOID release_held(PKDPC, PVOID context, PVOID, PVOID) { VconnRelease(&static_cast<HeldVconn*>(context)->vconn); }

TEST_F(VconnModuleTest, CleanupEndsItsRoundsWhenTheHolderLetsGo) {
  FakeControl control;
  const ULONG64 cookie = create(ipv4(192, 0, 2, 10, 50000), ipv4(198, 51, 100, 7, 443), kVconnOutbound, 10, control);
  HeldVconn held;
  ASSERT_EQ(VconnGetConnectionStrongPtrByCookie(cookie, &held.vconn), STATUS_SUCCESS);
  VconnCloseConnection(cookie);
  KeInitializeTimer(&held.timer);
  KeInitializeDpc(&held.dpc, release_held, &held);
  LARGE_INTEGER due;
  // A negative due time is relative: 300 ms from now.
  due.QuadPart = -milliseconds(300);
  KeSetTimer(&held.timer, due, &held.dpc);

  const ULONG64 before = KeQueryInterruptTime();
  stop_manager();
  // At 200 ms the vconn is still held. At 300 ms the DPC lets go. At 400 ms the second round drops
  // it, so 2 lines are logged and the reference is cleared.
  EXPECT_EQ(KeQueryInterruptTime() - before, static_cast<ULONG64>(milliseconds(400)));
  EXPECT_EQ(count_lines(kLeakLine), 2u);
  EXPECT_EQ(held.vconn, nullptr);
}

}  // namespace
