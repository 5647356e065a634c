/*
 * Tests the connecting and connected lists through the fixture: objects are linked with
 * new_linked, found by address pair or by flow cookie, and removed one at a time, by predicate or
 * all at once by Cleanup_ConnLists. Most checks read reference counts. The fixture holds one
 * reference, a list holds one while the object is linked, and a successful find adds one for the
 * caller, who must release it. Removals are also checked against what the manager double records
 * (closes, calls) and against the debug lines they print. The last test checks that clean-up
 * finishes destructions that were deferred.
 */
#include <string>
#include <vector>

#include "connections/connection_lists_test_support.h"
#include "km/irql.h"

namespace {

using conn_lists_testing::request_connecting;
using conn_lists_testing::request_connected;
using conn_lists_testing::cookie_of;
using conn_lists_testing::ConnListsTest;
using conn_lists_testing::RefusingHashList;
using conn_lists_testing::tcp_connection;
using vconn_testing::Call;

using ConnectionListsTest = ConnListsTest;

// Reads the count from the object header, so a test can tell which holders still keep a reference.
LONG list_test_references(ConnObj* connection) { return obj_header(connection)->count; }

TEST_F(ConnectionListsTest, FindsByAddressPairInTheirOwnListWithAReferenceForTheCaller) {
  // Without a list argument, as in the next test, new_linked links into the connecting list: the
  // finds there search only that list and succeed.
  ConnObj* connecting = new_linked(tcp_connection(50000), CONN_LIST_CONNECTING);
  ConnObj* connected = new_linked(tcp_connection(50001), CONN_LIST_CONNECTED);
  const ConnectionInfo connecting_key = tcp_connection(50000);
  const ConnectionInfo connected_key = tcp_connection(50001);

  ConnObj* found = nullptr;
  ASSERT_EQ(FindConnectionInConnectingList(&connecting_key, &found), STATUS_SUCCESS);
  EXPECT_EQ(found, connecting);
  // 3 = 1 for the fixture, 1 for the list and 1 for the successful find.
  EXPECT_EQ(list_test_references(connecting), 3) << "the fixture's, the list's and the caller's";
  EXPECT_EQ(FindConnectionInConnectingList(&connected_key, &found), STATUS_NOT_FOUND);
  EXPECT_EQ(found, connecting) << "a failed search leaves the slot alone";

  // A hit releases what the slot held.
  ASSERT_EQ(FindConnectionInConnectedList(&connected_key, &found), STATUS_SUCCESS);
  EXPECT_EQ(found, connected);
  // The hit put connected into the slot and released connecting's find reference, so its count
  // drops from 3 to 2.
  EXPECT_EQ(list_test_references(connecting), 2);
  EXPECT_EQ(FindConnectionInConnectedList(&connecting_key, &found), STATUS_NOT_FOUND);
  // The failed search left connected in the slot, still with the reference its find took.
  obj_release(found);

  // A null key or a null slot is rejected before any search.
  EXPECT_EQ(FindConnectionInConnectingList(nullptr, &found), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(FindConnectionInConnectingList(&connecting_key, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(ConnectionListsTest, FindsTheNewestOfTwoObjectsOfOnePairAndPassesOverOthersOfItsBucket) {
  // Local ports 50000 and 50518 to the same remote endpoint share a bucket.
  const ConnectionInfo first = tcp_connection(50000);
  const ConnectionInfo neighbour = tcp_connection(50518);
  // Both pairs fall into one bucket, so each search must compare full address pairs and skip the
  // other object.
  ASSERT_EQ(ConnListBucketKey(&first), ConnListBucketKey(&neighbour));
  ConnObj* older = new_linked(first);
  ConnObj* other = new_linked(neighbour);
  ConnObj* newer = new_linked(first);

  ConnObj* found = nullptr;
  ASSERT_EQ(FindConnectionInConnectingList(&first, &found), STATUS_SUCCESS);
  // The newer object of the pair is returned before the older one, because the newest is found
  // first.
  EXPECT_EQ(found, newer);
  // This hit replaces newer in the slot and releases the reference its find took, so only other's
  // reference is left to release.
  ASSERT_EQ(FindConnectionInConnectingList(&neighbour, &found), STATUS_SUCCESS);
  EXPECT_EQ(found, other);
  obj_release(found);

  // Unlinking the newer object with FALSE exposes the older one it hid.
  EXPECT_EQ(RemoveConnectionFromConnectingList(newer, FALSE), STATUS_SUCCESS);
  // Reset because the reference was released above. A stale pointer left in the slot would be
  // released again by the next hit.
  found = nullptr;
  ASSERT_EQ(FindConnectionInConnectingList(&first, &found), STATUS_SUCCESS);
  EXPECT_EQ(found, older);
  obj_release(found);
}

TEST_F(ConnectionListsTest, FindsAConnectedObjectByItsFlowCookie) {
  // Left unnamed: it sits in the connected list only so the cookie search has another entry to
  // pass over.
  new_linked(tcp_connection(50000), CONN_LIST_CONNECTED);
  ConnObj* second = new_linked(tcp_connection(50001), CONN_LIST_CONNECTED);
  ConnObj* connecting = new_linked(tcp_connection(50002), CONN_LIST_CONNECTING);

  ConnObj* found = nullptr;
  ASSERT_EQ(FindConnectionInConnectedListByCookie(second->flow_cookie, &found), STATUS_SUCCESS);
  EXPECT_EQ(found, second);
  obj_release(found);
  found = nullptr;
  EXPECT_EQ(FindConnectionInConnectedListByCookie(connecting->flow_cookie, &found), STATUS_NOT_FOUND)
      << "only the connected list";
  // With the slot starting null, a failed search leaves it null.
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(FindConnectionInConnectedListByCookie(second->flow_cookie, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(ConnectionListsTest, FindsByFlowCookieAmongObjectsWhoseCookiesShareABucket) {
  // Cookies 1024 apart share a bucket of the index: objects made and dropped in between move the
  // cookie counter on.
  ConnObj* first = new_linked(tcp_connection(50000), CONN_LIST_CONNECTED);
  ConnObj* middle = new_linked(tcp_connection(50001), CONN_LIST_CONNECTED);
  // If first has cookie c, middle has c+1. The loop runs for c+2 to c+1023, 1022 creations, each
  // taking one counter value. second then gets c+1024 and third gets c+1025, which is middle's
  // cookie plus 1024.
  for (ULONG64 cookie = middle->flow_cookie + 1; cookie < first->flow_cookie + 1024; ++cookie) {
    const ConnectionInfo info = tcp_connection(50002);
    ConnObj* dropped = nullptr;
    ASSERT_EQ(CreateConnection(&info, nullptr, &dropped), STATUS_SUCCESS);
    obj_release(dropped);
  }
  ConnObj* second = new_linked(tcp_connection(50003), CONN_LIST_CONNECTED);
  ConnObj* third = new_linked(tcp_connection(50004), CONN_LIST_CONNECTED);
  ASSERT_EQ(second->flow_cookie, first->flow_cookie + 1024);
  ASSERT_EQ(third->flow_cookie, middle->flow_cookie + 1024);

  // Releases the find's reference at once and returns the pointer only to compare it. The objects
  // stay alive through the fixture's own references.
  const auto found_by_cookie = [](const ConnObj* wanted) {
    ConnObj* found = nullptr;
    const NTSTATUS status = FindConnectionInConnectedListByCookie(wanted->flow_cookie, &found);
    obj_release(found);
    return NT_SUCCESS(status) ? found : nullptr;
  };
  for (ConnObj* connection : {first, middle, second, third}) EXPECT_EQ(found_by_cookie(connection), connection);

  // Unlinked from the list, by either way, an object is not found any more; the others still are.
  EXPECT_EQ(RemoveConnectionFromConnectedList(second), STATUS_SUCCESS);
  // Matches one object by identity, passed in as the context.
  const ConnListPredicate is_wanted = [](ConnObj* c, PVOID wanted) -> BOOLEAN { return c == wanted ? TRUE : FALSE; };
  // Removes first by predicate, while second was removed directly above, so both ways of unlinking
  // are checked against the cookie index.
  EXPECT_EQ(RemoveConnections(CONN_LIST_CONNECTED, is_wanted, nullptr, first), STATUS_SUCCESS);
  EXPECT_EQ(found_by_cookie(second), nullptr);
  EXPECT_EQ(found_by_cookie(first), nullptr);
  EXPECT_EQ(found_by_cookie(middle), middle);
  EXPECT_EQ(found_by_cookie(third), third);

  // Linked again, it is found again.
  ASSERT_EQ(AddConnectionToConnectedList(second), STATUS_SUCCESS);
  EXPECT_EQ(found_by_cookie(second), second);
}

TEST_F(ConnectionListsTest, AnObjectIsLinkedOnceAndItsListHoldsOneReference) {
  ConnObj* connection = new_connection(tcp_connection(50000));
  ASSERT_EQ(AddConnectionToConnectingList(connection), STATUS_SUCCESS);
  // 2 = the fixture's reference plus the list's.
  EXPECT_EQ(list_test_references(connection), 2);
  // An object already linked is refused, even into the same list.
  EXPECT_EQ(AddConnectionToConnectingList(connection), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(list_test_references(connection), 2) << "a refused link takes nothing";
  EXPECT_EQ(AddConnectionToConnectingList(nullptr), STATUS_INVALID_PARAMETER);

  // Moved the way the flow-established classification moves it.
  EXPECT_EQ(RemoveConnectionFromConnectingList(connection, FALSE), STATUS_SUCCESS);
  EXPECT_EQ(list_test_references(connection), 1);
  // Removing an unlinked object succeeds and changes no count.
  EXPECT_EQ(RemoveConnectionFromConnectingList(connection, FALSE), STATUS_SUCCESS) << "not linked: nothing";
  EXPECT_EQ(list_test_references(connection), 1);
  ASSERT_EQ(AddConnectionToConnectedList(connection), STATUS_SUCCESS);
  const ConnectionInfo key = tcp_connection(50000);
  ConnObj* found = nullptr;
  EXPECT_EQ(FindConnectionInConnectingList(&key, &found), STATUS_NOT_FOUND);
  EXPECT_EQ(FindConnectionInConnectedList(&key, &found), STATUS_SUCCESS);
  obj_release(found);
  // Linking, unlinking and finding send nothing to the manager. Only the pump's requests do.
  EXPECT_EQ(manager().calls(), std::vector<Call>{}) << "moves announce nothing";
}

// A hash list that refuses the object fails the link, which leaves the object unlinked and the
// reference untaken, in either list.
class RefusedLinkTest : public ConnListsTest, public ::testing::WithParamInterface<ConnListId> {};

TEST_P(RefusedLinkTest, LeavesTheObjectAsItWas) {
  const ConnListId list = GetParam();
  ConnObj* connection = new_connection(tcp_connection(50000));
  {
    // Scoped: the named hash list refuses insertions only while this object lives, so the link
    // after the block succeeds.
    const RefusingHashList refusing(list == CONN_LIST_CONNECTING ? "hlWFPConnConnecting" : "hlWFPConnConnected");
    EXPECT_EQ(list == CONN_LIST_CONNECTING ? AddConnectionToConnectingList(connection)
                                           : AddConnectionToConnectedList(connection),
              STATUS_INVALID_PARAMETER);
  }
  // The refused link took no list reference and left none behind.
  EXPECT_EQ(list_test_references(connection), 1) << "the fixture's alone";
  const ConnectionInfo key = tcp_connection(50000);
  ConnObj* found = nullptr;
  EXPECT_EQ(FindConnectionInConnectingList(&key, &found), STATUS_NOT_FOUND);
  EXPECT_EQ(FindConnectionInConnectedList(&key, &found), STATUS_NOT_FOUND);
  // A null predicate takes every linked object, here none.
  EXPECT_EQ(RemoveConnections(list, nullptr, nullptr, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(list_test_references(connection), 1) << "no list held it";
  // Linked once the hash list takes it.
  EXPECT_EQ(list == CONN_LIST_CONNECTING ? AddConnectionToConnectingList(connection)
                                         : AddConnectionToConnectedList(connection),
            STATUS_SUCCESS);
  EXPECT_EQ(list_test_references(connection), 2);
}

// Runs the refusal test once for each list and names each case after its list.
INSTANTIATE_TEST_SUITE_P(Lists, RefusedLinkTest, ::testing::Values(CONN_LIST_CONNECTING, CONN_LIST_CONNECTED),
                         [](const auto& param_info) {
                           return std::string(param_info.param == CONN_LIST_CONNECTING ? "connecting" : "connected");
                         });

TEST_F(ConnectionListsTest, RemovalsAskForTheirDisconnectionAfterUnlinking) {
  ConnObj* timed_out = new_linked(tcp_connection(50000), CONN_LIST_CONNECTING);
  ConnObj* connected = new_linked(tcp_connection(50001), CONN_LIST_CONNECTED);
  // The CONNECTING announcement creates the virtual connection, so each object gets a cookie for
  // its close to be recorded under.
  request_connecting(timed_out);
  request_connecting(connected);
  const ULONG64 timed_out_cookie = cookie_of(timed_out);
  const ULONG64 connected_cookie = cookie_of(connected);

  // Clears earlier output so the line counts below come from the removals alone.
  clear_debug_lines();
  // TRUE announces the disconnection as a timeout, which prints the NOT CONNECTED:TIMEOUT line.
  // The connected-list removal prints DISCONNECTED.
  EXPECT_EQ(RemoveConnectionFromConnectingList(timed_out, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(RemoveConnectionFromConnectedList(connected), STATUS_SUCCESS);
  // Closes are recorded in the order of the removals.
  EXPECT_EQ(manager().closes(), (std::vector<ULONG64>{timed_out_cookie, connected_cookie}));
  EXPECT_EQ(count_lines("[NOT CONNECTED:TIMEOUT] "), 1u);
  EXPECT_EQ(count_lines("[DISCONNECTED] "), 1u);
  // The list's reference is gone. Only the fixture's is left.
  EXPECT_EQ(list_test_references(timed_out), 1);
  EXPECT_EQ(list_test_references(connected), 1);

  // Removing again finds nothing linked and announces nothing.
  EXPECT_EQ(RemoveConnectionFromConnectedList(connected), STATUS_SUCCESS);
  EXPECT_EQ(manager().closes().size(), 2u);
}

TEST_F(ConnectionListsTest, RemoveConnectionsTakesWhatThePredicateAcceptsAndCallsBackInListOrderOutsideTheLock) {
  std::vector<ConnObj*> objects;
  // Six objects with local ports 50000 to 50005, all in the connecting list.
  for (USHORT port = 50000; port < 50006; ++port) objects.push_back(new_linked(tcp_connection(port)));

  // Static so the capture-less lambdas below can reach them.
  static std::vector<ConnObj*> called;
  static std::vector<bool> lock_free_in_callback;
  called.clear();
  lock_free_in_callback.clear();
  const ConnListPredicate even_ports = [](ConnObj* connection, PVOID context) -> BOOLEAN {
    EXPECT_EQ(context, &called);
    // Takes the objects with even local ports and checks that the context arrives unchanged.
    return connection->info.local.port % 2 == 0;
  };
  const ConnListCallback record = [](ConnObj* connection) {
    called.push_back(connection);
    // A null owner means no one holds ConnListsLock while the callback runs.
    lock_free_in_callback.push_back(ReadPointerNoFence(reinterpret_cast<PVOID volatile*>(&ConnListsLock.owner)) ==
                                    nullptr);
    // 2 = the fixture's reference plus the list's, still held while the callback runs.
    EXPECT_EQ(obj_header(connection)->count, 2) << "the list's reference is released after the callback";
  };
  EXPECT_EQ(RemoveConnections(CONN_LIST_CONNECTING, even_ports, record, &called), STATUS_SUCCESS);
  // Newest first: 50004, 50002, 50000.
  EXPECT_EQ(called, (std::vector<ConnObj*>{objects[4], objects[2], objects[0]}));
  EXPECT_EQ(lock_free_in_callback, (std::vector<bool>{true, true, true}));
  // Even indexes hold even ports, were removed and are back to 1. Odd ones are still linked and
  // hold 2.
  for (size_t i = 0; i < objects.size(); ++i) EXPECT_EQ(list_test_references(objects[i]), i % 2 == 0 ? 1 : 2) << i;

  // With a null predicate the remaining three odd-port objects are removed too.
  EXPECT_EQ(RemoveConnections(CONN_LIST_CONNECTING, nullptr, nullptr, nullptr), STATUS_SUCCESS);
  for (ConnObj* connection : objects) EXPECT_EQ(list_test_references(connection), 1);
  // Only the two list ids are accepted. Any other value fails before any list is touched.
  EXPECT_EQ(RemoveConnections(static_cast<ConnListId>(2), nullptr, nullptr, nullptr), STATUS_INVALID_PARAMETER);
}

// Cleanup_ConnLists empties both lists, announcing DISCONNECTED to every announced connection, and
// finishes the destruction of objects that were parked meanwhile.
TEST_F(ConnectionListsTest, CleanupAnnouncesEveryConnectionAndFinishesTheDeferredDestruction) {
  ConnObj* connecting = new_linked(tcp_connection(50000), CONN_LIST_CONNECTING);
  ConnObj* connected = new_linked(tcp_connection(50001), CONN_LIST_CONNECTED);
  // Nothing is requested for this object, so it never gets a virtual connection to announce to.
  ConnObj* never_announced = new_linked(tcp_connection(50002), CONN_LIST_CONNECTED);
  request_connecting(connecting);
  request_connecting(connected);
  // connected gets CONNECTED as well, so clean-up closes a fully announced connection.
  request_connected(connected);

  // An object whose last reference goes at DISPATCH_LEVEL with its disconnect filter installed is
  // parked for the deferred clean-up (whose action is stopped, so that the object stays parked).
  ASSERT_EQ(DeferredActionsThreadManualShutdown(&daConnectionsDefferedCleanup), STATUS_SUCCESS);
  ConnObj* parked = new_connection(tcp_connection(50003));
  // A disconnect filter together with a release above PASSIVE_LEVEL is what makes ConnObjDestroy
  // defer the destruction.
  parked->disconnect_filter_id = add_block_filter();
  forget(parked);
  {
    KIRQL previous;
    KeRaiseIrql(DISPATCH_LEVEL, &previous);
    obj_release(parked);
    KeLowerIrql(previous);
  }
  ASSERT_FALSE(DeferredConnectionCleanupEmpty());

  // Expected in list order: the connecting list's object is closed before the connected list's.
  const std::vector<ULONG64> cookies = {cookie_of(connecting), cookie_of(connected)};
  clear_debug_lines();
  Cleanup_ConnLists();
  EXPECT_EQ(manager().closes(), cookies);
  EXPECT_EQ(count_lines("[DISCONNECTED] "), 2u);
  EXPECT_EQ(never_announced->disconnected_announced, 0) << "no virtual connection, no announcement";
  EXPECT_TRUE(DeferredConnectionCleanupEmpty());
  EXPECT_EQ(filter_count(), 1u) << "the parked object's filter is gone; the stream filter stays";
  // 3 = connecting, connected and never_announced, which the fixture still holds. The parked
  // object has been freed.
  EXPECT_EQ(live_objects("tWco"), 3);

  const ConnectionInfo key = tcp_connection(50001);
  ConnObj* found = nullptr;
  EXPECT_EQ(FindConnectionInConnectedList(&key, &found), STATUS_NOT_FOUND);
  // Both lists and the deferred queue are empty, so nothing more is closed.
  Cleanup_ConnLists();
  EXPECT_EQ(manager().closes().size(), 2u) << "a second clean-up finds nothing";
}

}  // namespace
