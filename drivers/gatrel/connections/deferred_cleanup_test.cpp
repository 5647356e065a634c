#include "connections/connection_test_support.h"
#include "km/time.h"
#include "testing/vconn_manager/vconn_manager_double.h"

namespace {

using DeferredCleanupTest = connection_testing::ConnectionTest;

// An object with a disconnect filter, a virtual connection and both flow contexts, whose last
// reference goes at DISPATCH_LEVEL: everything but the filter goes at once; the filter and the
// object wait for PASSIVE_LEVEL.
class DeferredDestructionTest : public DeferredCleanupTest {
 protected:
  static constexpr ULONG64 kCookie = 0x77;

  ConnObj* doomed_connection() {
    ConnObj* connection = new_connection();
    connection->ale_kind = kConnAleConnect;
    connection->disconnect_filter_id = add_block_filter();
    connection->conn_cookie = kCookie;
    connect_flow(connection);
    forget(connection);
    return connection;
  }

  static void release_at_dispatch(ConnObj* connection) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    obj_release(connection);
    KeLowerIrql(old);
  }

  vconn_testing::VconnManagerDouble manager_;
};

TEST_F(DeferredDestructionTest, TheFirstPassClosesAndDisassociatesTheSecondDeletesTheFilter) {
  ConnObj* connection = doomed_connection();
  ASSERT_EQ(filter_count(), 2u);
  // Stopped, so that the parked object can be looked at.
  ASSERT_EQ(DeferredActionsThreadManualShutdown(&daConnectionsDefferedCleanup), STATUS_SUCCESS);
  release_at_dispatch(connection);

  EXPECT_EQ(manager_.closes(), std::vector<ULONG64>{kCookie});
  EXPECT_TRUE(wfp::control::engine_objects().flow_contexts.empty());
  EXPECT_EQ(filter_count(), 2u) << "not deleted above PASSIVE_LEVEL";
  EXPECT_EQ(live_objects("tWco"), 1);
  EXPECT_EQ(live_objects("tbWp"), 0) << "the weak reference goes in the first pass";
  EXPECT_EQ(obj_header(connection)->count, -1);
  EXPECT_EQ(obj_addref(connection), 0) << "a parked object takes no reference";

  // The action's first period ends 10 s after its thread starts waiting.
  ASSERT_EQ(DeferredActionsThreadManualStart(&daConnectionsDefferedCleanup), STATUS_SUCCESS);
  advance(platform::seconds(11));
  EXPECT_EQ(filter_count(), 1u);
  EXPECT_EQ(live_objects("tWco"), 0);
  EXPECT_EQ(manager_.closes(), std::vector<ULONG64>{kCookie}) << "closed once";
}

// The release wakes the deferred action: the object goes without waiting for the period.
TEST_F(DeferredDestructionTest, TheReleaseKicksTheAction) {
  release_at_dispatch(doomed_connection());
  run_until_idle();
  EXPECT_EQ(filter_count(), 1u);
  EXPECT_EQ(live_objects("tWco"), 0);
}

TEST_F(DeferredDestructionTest, AtPassiveLevelTheFilterGoesAtOnce) {
  ConnObj* connection = doomed_connection();
  obj_release(connection);
  EXPECT_EQ(filter_count(), 1u);
  EXPECT_EQ(live_objects("tWco"), 0);
  EXPECT_EQ(manager_.closes(), std::vector<ULONG64>{kCookie});
}

// Whichever comes first finishes parked objects: a creation at PASSIVE_LEVEL, or the module's
// clean-up (here the fixture's tear-down, which fails the test on anything left).
TEST_F(DeferredDestructionTest, ACreationFinishesParkedObjects) {
  ConnObj* a = doomed_connection();
  ConnObj* b = doomed_connection();
  ASSERT_EQ(DeferredActionsThreadManualShutdown(&daConnectionsDefferedCleanup), STATUS_SUCCESS);
  release_at_dispatch(a);
  release_at_dispatch(b);
  advance(platform::seconds(20));
  EXPECT_EQ(live_objects("tWco"), 2) << "the action is stopped";
  EXPECT_EQ(RunDeferredConnectionCleanup(), STATUS_SUCCESS);
  EXPECT_EQ(live_objects("tWco"), 0);
  EXPECT_EQ(filter_count(), 1u);

  ConnObj* c = doomed_connection();
  release_at_dispatch(c);
  new_connection();
  EXPECT_EQ(live_objects("tWco"), 1) << "only the new one";
  EXPECT_EQ(filter_count(), 1u);
}

TEST_F(DeferredDestructionTest, TheCleanUpIsRefusedAbovePassiveLevel) {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  EXPECT_EQ(RunDeferredConnectionCleanup(), STATUS_INVALID_LEVEL);
  KeLowerIrql(old);
}

TEST_F(DeferredDestructionTest, TheModuleCleanUpFinishesWhatIsParked) {
  ConnObj* connection = doomed_connection();
  ASSERT_EQ(DeferredActionsThreadManualShutdown(&daConnectionsDefferedCleanup), STATUS_SUCCESS);
  release_at_dispatch(connection);
  ASSERT_EQ(live_objects("tWco"), 1);
  Cleanup_DefferedCleanupSupport();
  EXPECT_EQ(live_objects("tWco"), 0);
  EXPECT_EQ(filter_count(), 1u);
}

}  // namespace
