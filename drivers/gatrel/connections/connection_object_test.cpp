/*
 * Tests connection-object creation and what the object holds afterwards: the copied description,
 * its starting state, consecutive flow cookies and one reference for the caller. It also checks
 * that bad arguments and failed allocations leave no blocks behind. UseConnObj is checked for how
 * it moves references between objects in a slot. The last tests open a virtual connection through
 * the manager double and check that the manager holds the object through its control until the
 * connection is closed, and that the inspector's disconnect goes through the control.
 */
#include <cstring>

#include "connections/connection_test_support.h"
#include "testing/vconn_manager/vconn_manager_double.h"

namespace {

using connection_testing::ConnectionTest;

// Every described field is non-zero, so comparing bytes shows that the shared prefix was copied,
// and the flags show what is left out.
ConnectionInfo described_connection() {
  ConnectionInfo info{};
  info.protocol = 6;
  info.local.family = kNetAddrFamilyIPv4;
  info.local.address[0] = 10;
  info.local.port = 49152;
  info.remote.family = kNetAddrFamilyIPv4;
  info.remote.address[0] = 192;
  info.remote.port = 443;
  info.outbound = 1;
  info.client.filled = 1;
  info.client.process_id = 4242;
  info.flags = kConnInfoFilled | kConnInfoDirectionKnown;
  return info;
}

using ConnObjCreationTest = ConnectionTest;

TEST_F(ConnObjCreationTest, ANewObjectHoldsTheDescriptionAndStartsActive) {
  const ConnectionInfo info = described_connection();
  ConnClientInfo client{};
  client.filled = 1;
  client.process_id = 77;
  ConnObj* first = nullptr;
  ASSERT_EQ(CreateConnection(&info, &client, &first), STATUS_SUCCESS);
  ConnObj* second = nullptr;
  ASSERT_EQ(CreateConnection(&info, nullptr, &second), STATUS_SUCCESS);

  EXPECT_EQ(std::memcmp(&first->info, &info, kConnectionInfoSharedBytes), 0);
  // The flags lie past kConnectionInfoSharedBytes and keep the allocator's zero.
  EXPECT_EQ(first->info.flags, 0u) << "the flags word is not copied";
  EXPECT_EQ(ULONG{first->client.process_id}, 77u);
  EXPECT_EQ(second->client.filled, 0);
  // Each creation takes the next value of the global counter.
  EXPECT_EQ(second->flow_cookie, first->flow_cookie + 1);
  EXPECT_EQ(first->vconn_kind, kVconnWaitNormal);
  EXPECT_EQ(first->incoming_state, INCOMING_STREAM_ACTIVE);
  // Set by ConnObjInit from the pause and resume threshold constants.
  EXPECT_EQ(first->pause_threshold, 0x200000u);
  EXPECT_EQ(first->resume_threshold, 0x80000u);
  EXPECT_NE(first->weak, nullptr);
  EXPECT_NE(first->inject_list, nullptr);
  EXPECT_NE(first->tick, 0u);
  EXPECT_EQ(obj_header(first)->count, 1);

  obj_release(first);
  obj_release(second);
  EXPECT_EQ(live_objects("tWco"), 0);
  EXPECT_EQ(live_objects("tbWp"), 0);
}

TEST_F(ConnObjCreationTest, BadArgumentsAndFailedCreationsLeaveNothing) {
  const ConnectionInfo info = described_connection();
  // A non-null sentinel shows that failure overwrites the output with null.
  ConnObj* connection = reinterpret_cast<ConnObj*>(0x1);
  EXPECT_EQ(CreateConnection(nullptr, nullptr, &connection), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(CreateConnection(&info, nullptr, nullptr), STATUS_INVALID_PARAMETER);

  // The object, its weak reference, its injection list.
  for (const char* tag : {"tWco", "tbWp", "tbol"}) {
    SCOPED_TRACE(tag);
    connection = reinterpret_cast<ConnObj*>(0x1);
    // Fails the first allocation under this tag. A failure inside ConnObjInit destroys the partly
    // built object, so no weak reference or injection list is left live.
    km::control::fail_nth_allocation(connection_testing::tag_of(tag), 1);
    EXPECT_EQ(CreateConnection(&info, nullptr, &connection), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(connection, nullptr);
    EXPECT_EQ(live_objects("tbWp"), 0);
    EXPECT_EQ(live_objects("tbol"), 0);
  }
}

TEST_F(ConnObjCreationTest, UseConnObjMovesTheSlotToTheObject) {
  ConnObj* a = new_connection();
  ConnObj* b = new_connection();
  ConnObj* slot = nullptr;
  EXPECT_EQ(UseConnObj(nullptr, &slot), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(UseConnObj(a, nullptr), STATUS_INVALID_PARAMETER);

  ASSERT_EQ(UseConnObj(a, &slot), STATUS_SUCCESS);
  EXPECT_EQ(slot, a);
  EXPECT_EQ(obj_header(a)->count, 2);
  // The new reference is taken before the old one is released, so putting the same object in again
  // keeps the count at 2.
  ASSERT_EQ(UseConnObj(a, &slot), STATUS_SUCCESS);
  EXPECT_EQ(obj_header(a)->count, 2) << "the same object again";
  ASSERT_EQ(UseConnObj(b, &slot), STATUS_SUCCESS);
  EXPECT_EQ(obj_header(a)->count, 1);
  EXPECT_EQ(obj_header(b)->count, 2);
  // Drops the slot's reference to b. The fixture still holds its own.
  obj_release(slot);
}

using VConnControlTest = ConnectionTest;

// The manager holds the object through its control from creation to close: the object outlives
// every other reference until then.
TEST_F(VConnControlTest, TheManagerHoldsTheObjectUntilItClosesTheConnection) {
  vconn_testing::VconnManagerDouble manager;
  ConnObj* connection = new_connection();
  // Opening takes a reference through the control's AddRef, which brings the count to 2.
  const ULONG64 cookie = open_vconn(connection);
  ASSERT_NE(cookie, 0u);
  EXPECT_EQ(manager.references_held(cookie), 1);
  EXPECT_EQ(obj_header(connection)->count, 2);

  forget(connection);
  obj_release(connection);
  // Still alive: the manager's reference keeps it until the close.
  EXPECT_EQ(live_objects("tWco"), 1);
  VconnCloseConnection(cookie);
  EXPECT_EQ(manager.references_held(), 0);
  EXPECT_EQ(live_objects("tWco"), 0);
}

// The inspector disconnects through the control: the object is marked, not yet cut off.
TEST_F(VConnControlTest, DisconnectMarksTheConnectionRefused) {
  vconn_testing::VconnManagerDouble manager;
  ConnObj* connection = new_connection();
  const ULONG64 cookie = open_vconn(connection);
  ASSERT_NE(manager.inspector(cookie), nullptr);
  // Goes through the control's disconnect operation to WFPForceConnectionDisconnect.
  EXPECT_EQ(manager.inspector(cookie)->disconnect(), STATUS_SUCCESS);
  EXPECT_EQ(connection->access_state, kConnAccessRefused);
  EXPECT_EQ(connection->disconnect_marked.load(), 1);
  EXPECT_EQ(count_lines("Called WFPForceConnectionDisconnect for connection"), 1u);
  // Closing makes the manager release its reference through the control.
  VconnCloseConnection(cookie);
}

}  // namespace
