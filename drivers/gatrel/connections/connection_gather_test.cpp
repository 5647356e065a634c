/*
 * Checks how GatherConnectionsByEndpoint fills a GatheredConnections: the objects of one endpoint
 * in one list, in list order, each held by one extra reference until FreeGatheredConnections drops
 * it. The inline items are used until they are full, and then the array doubles. A failed growth
 * stops the walk but keeps what was gathered. Objects are linked through the real list functions,
 * so their counts include the list's reference.
 */
#include <vector>

#include "connections/connection_lists_test_support.h"
#include "km/control/pool.h"

namespace {

using conn_lists_testing::ConnListsTest;
using conn_lists_testing::tcp_connection;
using connection_testing::tag_of;

// Opaque endpoint handles, which the gather compares only for equality.
constexpr ULONG64 kEndpoint = 0xE1;
constexpr ULONG64 kOtherEndpoint = 0xE2;

class ConnectionGatherTest : public ConnListsTest {
 protected:
  // `count` objects of the endpoint in the list, newest first as the list holds them.
  std::vector<ConnObj*> link_objects(size_t count, ConnListId list, ULONG64 endpoint = kEndpoint) {
    std::vector<ConnObj*> objects;
    for (size_t i = 0; i < count; ++i) {
      // Each object gets a fresh local port from next_port_, which the fixture keeps across calls,
      // so objects of earlier calls never share a description with new ones.
      ConnObj* connection = new_connection(tcp_connection(static_cast<USHORT>(next_port_++)));
      connection->endpoint_handle = endpoint;
      EXPECT_EQ(list == CONN_LIST_CONNECTING ? AddConnectionToConnectingList(connection)
                                             : AddConnectionToConnectedList(connection),
                STATUS_SUCCESS);
      // Prepending mirrors InsertHeadList in add_to, so the vector reads newest first, as the walk
      // does.
      objects.insert(objects.begin(), connection);
    }
    return objects;
  }

  // The gathered pointers as a vector, so that one expectation compares them all.
  static std::vector<ConnObj*> items(const GatheredConnections& gathered) {
    return std::vector<ConnObj*>(gathered.items, gathered.items + gathered.count);
  }

 private:
  ULONG next_port_ = 50000;
};

// A number of linked objects, and the capacity and storage expected after gathering them all.
struct GrowthCase {
  size_t objects;
  ULONG64 capacity;
  bool inline_items;
};

TEST_F(ConnectionGatherTest, GrowsPastTheInlineItemsByDoubling) {
  // With eight inline items, 8 objects fit without growth, 10 need one doubling to 16, and 17 need
  // two doublings, 8 to 16 to 32.
  const GrowthCase cases[] = {{8, 8, true}, {10, 16, false}, {17, 32, false}};
  for (const GrowthCase& c : cases) {
    SCOPED_TRACE(c.objects);
    const std::vector<ConnObj*> objects = link_objects(c.objects, CONN_LIST_CONNECTING);
    GatheredConnections gathered;
    InitializeGatheredConnections(&gathered);
    EXPECT_TRUE(GatherConnectionsByEndpoint(kEndpoint, FALSE, &gathered));
    EXPECT_EQ(gathered.capacity, c.capacity);
    EXPECT_EQ(gathered.items == gathered.inline_items, c.inline_items);
    EXPECT_EQ(items(gathered), objects) << "in list order";
    // Gathering adds one reference per object, which FreeGatheredConnections takes back below.
    for (ConnObj* connection : objects) EXPECT_EQ(obj_header(connection)->count, 3);

    FreeGatheredConnections(&gathered);
    EXPECT_EQ(gathered.count, 0u);
    EXPECT_EQ(gathered.items, gathered.inline_items);
    for (ConnObj* connection : objects) EXPECT_EQ(obj_header(connection)->count, 2);
    // Unlinks and releases every object of the connecting list, so the next case gathers only its
    // own objects under the same endpoint.
    RemoveConnections(CONN_LIST_CONNECTING, nullptr, nullptr, nullptr);
  }
}

// Two endpoints share the connected list; only kEndpoint's objects in the chosen list are taken.
TEST_F(ConnectionGatherTest, TakesOnlyTheEndpointsObjectsOfTheChosenList) {
  const std::vector<ConnObj*> connected = link_objects(2, CONN_LIST_CONNECTED);
  link_objects(2, CONN_LIST_CONNECTED, kOtherEndpoint);
  const std::vector<ConnObj*> connecting = link_objects(1, CONN_LIST_CONNECTING);

  GatheredConnections gathered;
  InitializeGatheredConnections(&gathered);
  EXPECT_TRUE(GatherConnectionsByEndpoint(kEndpoint, TRUE, &gathered));
  EXPECT_EQ(items(gathered), connected);
  // A second gather into the same array appends after the existing items instead of starting over.
  EXPECT_TRUE(GatherConnectionsByEndpoint(kEndpoint, FALSE, &gathered));
  EXPECT_EQ(gathered.count, 3u) << "appended";
  EXPECT_EQ(gathered.items[2], connecting[0]);
  // An endpoint with no objects returns FALSE and leaves the array as it was.
  EXPECT_FALSE(GatherConnectionsByEndpoint(0xE3, TRUE, &gathered));
  EXPECT_EQ(gathered.count, 3u);
  FreeGatheredConnections(&gathered);
}

// The array cannot grow: the walk stops with what was gathered, and reports the endpoint found.
TEST_F(ConnectionGatherTest, AFailedAllocationStopsTheWalk) {
  // Ten objects overflow the eight inline items, so the first growth happens on the ninth.
  const std::vector<ConnObj*> objects = link_objects(10, CONN_LIST_CONNECTING);
  GatheredConnections gathered;
  InitializeGatheredConnections(&gathered);
  // The 16 pointers come from the smallest size class of "tban".
  km::control::fail_nth_allocation(tag_of("tb01"), 1);
  clear_debug_lines();
  EXPECT_TRUE(GatherConnectionsByEndpoint(kEndpoint, FALSE, &gathered));
  // 0xC000009A is STATUS_INSUFFICIENT_RESOURCES. GatherConnectionsFn logs it and returns FALSE,
  // which breaks the walk while found stays TRUE.
  EXPECT_EQ(count_lines("GatherConnectionsFn failed: 0xC000009A"), 1u);
  EXPECT_EQ(gathered.capacity, 8u);
  EXPECT_EQ(items(gathered), std::vector<ConnObj*>(objects.begin(), objects.begin() + 8));
  // The ninth object failed in grow, before UseConnObj, so its count is unchanged.
  EXPECT_EQ(obj_header(objects[8])->count, 2) << "not gathered";
  FreeGatheredConnections(&gathered);
  for (ConnObj* connection : objects) EXPECT_EQ(obj_header(connection)->count, 2);
}

}  // namespace
