#include <algorithm>
#include <atomic>
#include <vector>

#include "connections/connection_lists_test_support.h"
#include "testing/kernel/background_thread.h"

namespace {

using conn_lists_testing::request_connecting;
using conn_lists_testing::request_connected;
using conn_lists_testing::ConnListsTest;
using conn_lists_testing::tcp_connection;
using vconn_testing::Call;

using ConnectionPumpRaceTest = ConnListsTest;

// One thread asks for CONNECTING while another asks for CONNECTED and then the disconnection, on
// many objects in turn: whichever pump runs, each object gets each announcement once, in order.
TEST_F(ConnectionPumpRaceTest, TwoThreadsAskingAtOnceGiveEachAnnouncementOnceInOrder) {
  constexpr int kObjects = 100;
  std::vector<ConnObj*> objects;
  for (int i = 0; i < kObjects; ++i) objects.push_back(new_connection(tcp_connection(static_cast<USHORT>(50000 + i))));

  // Each object's turn starts when both threads have arrived at it.
  std::atomic<int> arrived{0};
  auto wait_for_partner = [&](int turn) {
    arrived.fetch_add(1);
    while (arrived.load() < 2 * (turn + 1)) {
    }
  };
  {
    testing_support::BackgroundThread connecting([&] {
      for (int i = 0; i < kObjects; ++i) {
        wait_for_partner(i);
        request_connecting(objects[i]);
      }
    });
    testing_support::BackgroundThread established_then_closed([&] {
      for (int i = 0; i < kObjects; ++i) {
        wait_for_partner(i);
        request_connected(objects[i]);
        RequestConnectionDisconnect(objects[i]);
      }
    });
  }

  // The double records its calls in order; each object's are its creation, CONNECTED and close.
  const std::vector<vconn_testing::CreateRecord> creations = manager().creations();
  ASSERT_EQ(creations.size(), static_cast<size_t>(kObjects));
  const std::vector<ULONG64> established = manager().established();
  const std::vector<ULONG64> closes = manager().closes();
  EXPECT_EQ(established.size(), static_cast<size_t>(kObjects));
  EXPECT_EQ(closes.size(), static_cast<size_t>(kObjects));
  const std::vector<Call> calls = manager().calls();
  for (const vconn_testing::CreateRecord& creation : creations) {
    SCOPED_TRACE(creation.cookie);
    EXPECT_EQ(std::count(established.begin(), established.end(), creation.cookie), 1);
    EXPECT_EQ(std::count(closes.begin(), closes.end(), creation.cookie), 1);
  }
  for (ConnObj* connection : objects) {
    EXPECT_EQ(connection->connecting_announced + connection->connected_announced + connection->disconnected_announced,
              3);
    EXPECT_EQ(connection->pump_busy, 0);
  }
  EXPECT_EQ(manager().references_held(), 0);

  // In order: no close before its CONNECTED, no CONNECTED before its creation. The double's records
  // of each kind are in call order, so positions among the calls tell the order per object.
  std::vector<size_t> create_at, established_at, close_at;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i] == Call::kCreate) create_at.push_back(i);
    if (calls[i] == Call::kEstablished) established_at.push_back(i);
    if (calls[i] == Call::kClose) close_at.push_back(i);
  }
  for (size_t c = 0; c < creations.size(); ++c) {
    const ULONG64 cookie = creations[c].cookie;
    const size_t e = std::find(established.begin(), established.end(), cookie) - established.begin();
    const size_t x = std::find(closes.begin(), closes.end(), cookie) - closes.begin();
    ASSERT_LT(e, established_at.size());
    ASSERT_LT(x, close_at.size());
    EXPECT_LT(create_at[c], established_at[e]);
    EXPECT_LT(established_at[e], close_at[x]);
  }
}

}  // namespace
