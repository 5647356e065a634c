#include <string>

#include "base/clock.h"
#include "connections/connection_lists_test_support.h"

namespace {

using conn_lists_testing::request_connecting;
using conn_lists_testing::connection_info;
using conn_lists_testing::ConnListsTest;
using conn_lists_testing::ipv4;
using conn_lists_testing::kUdp;
using conn_lists_testing::tcp_connection;
using platform::seconds;

// The checker runs every 2 s from the end of the module's start, which is where each case begins:
// an attempt is removed by the first check more than its limit after its last stamp.
class ConnectingCheckerTest : public ConnListsTest {
 protected:
  void SetUp() override {
    ConnListsTest::SetUp();
    run_until_idle();  // the checker's thread waits for its first period from here
  }

  static bool still_connecting(const ConnectionInfo& info) {
    ConnObj* found = nullptr;
    const bool linked = NT_SUCCESS(FindConnectionInConnectingList(&info, &found));
    obj_release(found);
    return linked;
  }

  // The time-out lines naming the attempt's local port.
  size_t timeout_lines(USHORT local_port) const {
    const std::string local = ": local: 192.0.2.10:" + std::to_string(local_port) + "; remote: ";
    size_t found = 0;
    for (const std::string& line : debug_lines()) {
      found += line.find("[NOT CONNECTED:TIMEOUT] ") != std::string::npos && line.find(local) != std::string::npos;
    }
    return found;
  }
};

TEST_F(ConnectingCheckerTest, RemovesAnnouncedAttemptsAfter21SecondsForTcpAnd5ForOthers) {
  const ConnectionInfo tcp = tcp_connection(50000);
  const ConnectionInfo udp = connection_info(ipv4(192, 0, 2, 10, 50001, kUdp), ipv4(198, 51, 100, 7, 53, kUdp));
  request_connecting(new_linked(tcp));
  request_connecting(new_linked(udp));
  clear_debug_lines();

  advance(seconds(5));
  EXPECT_TRUE(still_connecting(udp)) << "checked at 4 s";
  advance(seconds(2));
  EXPECT_FALSE(still_connecting(udp)) << "checked at 6 s";
  EXPECT_EQ(timeout_lines(50001), 1u);
  EXPECT_TRUE(still_connecting(tcp));

  advance(seconds(14));
  EXPECT_TRUE(still_connecting(tcp)) << "checked at 20 s";
  advance(seconds(2));
  EXPECT_FALSE(still_connecting(tcp)) << "checked at 22 s";
  EXPECT_EQ(timeout_lines(50000), 1u);
  EXPECT_EQ(manager().closes().size(), 2u);
}

// An attempt asked to be announced whose announcement never ran (creation not finished) has 100 s;
// the time-out then runs it, and the virtual connection it makes is closed at once.
TEST_F(ConnectingCheckerTest, GivesAnUnfinishedAnnouncement100Seconds) {
  const ConnectionInfo unfinished = tcp_connection(50002);
  ConnObj* connection = new_linked(unfinished);
  recursive_spinlock_acquire(&connection->pump_lock);
  connection->connecting_requested = 1;
  recursive_spinlock_release(&connection->pump_lock);
  clear_debug_lines();

  advance(seconds(101));
  EXPECT_TRUE(still_connecting(unfinished)) << "checked at 100 s: not past the limit";
  advance(seconds(2));
  EXPECT_FALSE(still_connecting(unfinished)) << "checked at 102 s";
  EXPECT_EQ(count_lines("[CONNECTING] "), 1u);
  EXPECT_EQ(timeout_lines(50002), 1u);
  EXPECT_EQ(manager().closes().size(), 1u);
}

// A held attempt waits for its answer however long that takes; its time-out starts again when the
// last hold ends.
TEST_F(ConnectingCheckerTest, LeavesAHeldAttemptAloneAndTimesItOutAFullLimitAfterTheHold) {
  const ConnectionInfo held = tcp_connection(50003);
  ConnObj* connection = new_linked(held);
  request_connecting(connection);
  BeginConnectionHold(connection);
  BeginConnectionHold(connection);

  advance(seconds(31));
  EndConnectionHold(connection);
  advance(seconds(30));
  EXPECT_TRUE(still_connecting(held)) << "one hold is left";
  EndConnectionHold(connection);  // at 61 s
  EXPECT_EQ(connection->held_classifications, 0);
  EndConnectionHold(connection);
  EXPECT_EQ(connection->held_classifications, 0) << "an end without a hold changes nothing";

  advance(seconds(22));
  EXPECT_TRUE(still_connecting(held)) << "checked at 82 s, 21 s after the hold";
  advance(seconds(2));
  EXPECT_FALSE(still_connecting(held)) << "checked at 84 s";
  EXPECT_EQ(timeout_lines(50003), 1u);
}

}  // namespace
