/*
 * Tests a vconn's life from creation to removal: which references a TCP vconn holds on its control
 * and inspector, and when it gives them back. A close that meets a held look-up finishes only when
 * that look-up is released. Closed vconns still answer the address look-up until their delayed
 * removal, and idle datagram vconns expire on the clock. Failed creation steps hand back whatever
 * they took. Each test runs on the VconnManagerTest fixture, whose advance() moves the clock the
 * expiry and removal checks read.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "km/control/pool.h"
#include "km/time.h"
#include "vconn_manager_test_support.h"

namespace {

using namespace vconn_manager_testing;
using platform::milliseconds;
using platform::seconds;

class VconnLifeTest : public VconnManagerTest {
 protected:
  // Counts the close notices written by VconnLogNotification, which every notice opens with
  // "[<notice> notification"; the count shows when a close has really finished.
  size_t close_lines() const { return count_lines_containing("[Close connection notification"); }
};

const NetAddr kLocal = ipv4(192, 0, 2, 10, 50000);
const NetAddr kRemote = ipv4(198, 51, 100, 7, 443);

TEST_F(VconnLifeTest, ACreatedTcpVconnHoldsItsControlAndInspectorUntilItsOwnerClosesIt) {
  FakeControl control;
  const ULONG64 cookie = create(kLocal, kRemote, kVconnOutbound, 10, control);
  ASSERT_NE(cookie, 0u);
  EXPECT_EQ(control.references, 2) << "the transport's and the vconn's";
  InspectorDouble* inspector = Inspectors::instance().of(cookie);
  ASSERT_NE(inspector, nullptr);

  VconnDataInspector* given = nullptr;
  ASSERT_EQ(VconnGetConnectionDataInspector(cookie, &given), STATUS_SUCCESS);
  EXPECT_EQ(given, inspector->inspector());
  // One reference is the vconn's own and the other was added for this call by
  // VconnGetConnectionDataInspector; the release below hands back that added one.
  EXPECT_EQ(inspector->references(), 2);
  given->ops->release(given);

  VconnObj* vconn = nullptr;
  ASSERT_EQ(VconnGetConnectionStrongPtrByCookie(cookie, &vconn), STATUS_SUCCESS);
  EXPECT_EQ(vconn->field_mask, kVconnAllFields);
  // A created vconn's cookie equals its serial, the number VconnObjCreate takes.
  EXPECT_EQ(vconn->cookie, vconn->serial);
  VConnControl* lent = nullptr;
  ASSERT_EQ(VconnObjGetVConnControl(vconn, &lent), STATUS_SUCCESS);
  EXPECT_EQ(lent, control.control());
  // VconnObjGetVConnControl added a reference to the control it lent, so that reference is given
  // back here.
  lent->ops->release(lent);

  // The close detaches the transport at once: the control drops to the transport's single
  // reference, and the inspector is closed and released to zero.
  VconnCloseConnection(cookie);
  EXPECT_EQ(control.references, 1);
  EXPECT_EQ(inspector->closes(), 1u);
  EXPECT_EQ(inspector->references(), 0);
  EXPECT_EQ(VconnObjGetVConnControl(vconn, &lent), STATUS_NOT_FOUND) << "detached at the close";
  // The cookie is still on hlVConnByContext while this test holds the vconn. A found entry with a
  // null out-pointer answers STATUS_INVALID_PARAMETER and takes no reference.
  EXPECT_EQ(VconnGetConnectionStrongPtrByCookie(cookie, nullptr), STATUS_INVALID_PARAMETER) << "still held";
  // This is the last reference, so its release finishes the close and sets the pointer to null.
  VconnRelease(&vconn);
  EXPECT_EQ(vconn, nullptr);
  EXPECT_FALSE(is_live(cookie));
  // With the cookie gone, the by-cookie search fails, and its STATUS_NOT_FOUND is passed straight
  // through.
  EXPECT_EQ(VconnGetConnectionDataInspector(cookie, &given), STATUS_NOT_FOUND);
}

// A UDP vconn is created with no inspector, so the inspector look-up finds the vconn but answers
// STATUS_VCONN_NO_INSPECTOR. The out-pointer stays null.
TEST_F(VconnLifeTest, OnlyTcpVconnsGetAnInspector) {
  FakeControl control;
  const ULONG64 cookie = create(ipv4(192, 0, 2, 10, 50000, kIpProtocolUdp), ipv4(198, 51, 100, 7, 53, kIpProtocolUdp),
                                kVconnOutbound, 10, control);
  VconnDataInspector* given = nullptr;
  EXPECT_EQ(VconnGetConnectionDataInspector(cookie, &given), STATUS_VCONN_NO_INSPECTOR);
  EXPECT_EQ(given, nullptr);
  EXPECT_EQ(Inspectors::instance().of(cookie), nullptr);
  // A null out-pointer is refused before any search is made.
  EXPECT_EQ(VconnGetConnectionDataInspector(cookie, nullptr), STATUS_INVALID_PARAMETER);
  VconnCloseConnection(cookie);
  EXPECT_EQ(control.references, 1);
}

// The close detaches the transport right away. The close notice, the clearing from the live lists
// and the closed flag all wait for the held reference.
TEST_F(VconnLifeTest, ACloseWhileALookupHoldsTheVconnRunsItsCloseStepAtTheLookupsRelease) {
  FakeControl control;
  const ULONG64 cookie = create(kLocal, kRemote, kVconnOutbound, 10, control);
  VconnObj* held = nullptr;
  ASSERT_EQ(VconnGetConnectionStrongPtrByCookie(cookie, &held), STATUS_SUCCESS);

  VconnCloseConnection(cookie);
  EXPECT_EQ(control.references, 1) << "the transport is let go at once";
  EXPECT_EQ(Inspectors::instance().of(cookie)->closes(), 1u);
  EXPECT_EQ(close_lines(), 0u);
  EXPECT_TRUE(is_live(cookie)) << "live until the lookup gives it back";
  EXPECT_EQ(ReadUCharNoFence(&held->closed), 0);

  VconnRelease(&held);
  EXPECT_EQ(close_lines(), 1u);
  EXPECT_FALSE(is_live(cookie));
  // The cookie is no longer found, so this second close writes no second notice.
  VconnCloseConnection(cookie);  // the cookie is gone: nothing happens
  EXPECT_EQ(close_lines(), 1u);
}

// One direction under test and what it leaves in the second client record.
struct ClosedLookupCase {
  const char* why;
  ULONG direction;
  bool second_record;  // the client in info[1] too; else 17 zero bytes
};

// The cases differ in what the look-up copies: an inbound vconn gets its client in both records,
// while an outbound one leaves info[1] as the zeros the look-up wrote first.
TEST_F(VconnLifeTest, AnAddressLookupAnswersForAClosedVconnUntilItsRemovalFiveToSevenSecondsLater) {
  const ClosedLookupCase cases[] = {{"inbound", kVconnInbound, true}, {"outbound", kVconnOutbound, false}};
  for (const ClosedLookupCase& c : cases) {
    SCOPED_TRACE(c.why);
    FakeControl control;
    const ULONG64 cookie = create(kLocal, kRemote, c.direction, 4242, control);
    VconnCloseConnection(cookie);
    ASSERT_FALSE(is_live(cookie));

    // The direction value 7 and the 0xEE fill are sentinels, so each expectation shows that the
    // look-up itself wrote the value.
    ULONG direction = 7;
    ConnClientInfo info[2];
    std::memset(info, 0xEE, sizeof(info));
    ASSERT_EQ(info_of(kLocal, kRemote, &direction, info), STATUS_SUCCESS);
    EXPECT_EQ(direction, c.direction);
    EXPECT_EQ(info[0].filled, 1);
    EXPECT_EQ(ULONG{info[0].process_id}, 4242u);
    const ConnClientInfo zeros = {};
    EXPECT_EQ(std::memcmp(&info[1], c.second_record ? &info[0] : &zeros, sizeof(ConnClientInfo)), 0);

    // kVconnRemovalDelay is 5 s. At 4.9 s the closed vconn is still on
    // hlPendedRemovingVConnByAddr; by 7.1 s in total it has been removed.
    advance(milliseconds(4900));
    EXPECT_EQ(info_of(kLocal, kRemote, &direction, info), STATUS_SUCCESS) << "not removed before 5 s";
    advance(milliseconds(2200));
    EXPECT_EQ(info_of(kLocal, kRemote, &direction, info), STATUS_NOT_FOUND) << "removed by 7 s";
    // The look-up zeroes both records before it searches, so a miss still leaves info cleared.
    EXPECT_EQ(std::memcmp(&info[0], &zeros, sizeof(ConnClientInfo)), 0) << "cleared first";
  }
}

// The default idle lifetime is 15 s, so idle is live at 14.9 s and closed by 17.1 s. With a
// pending notice the limit is 100 s, so pending is live at 99.9 s and closed by 102.1 s. The
// record created with a final argument of 0 stays live throughout.
TEST_F(VconnLifeTest, AnIdleDatagramVconnExpiresAfterItsLifetimeOrAfter100SecondsWhileNoticesArePending) {
  const NetAddr local = ipv4(192, 0, 2, 10, 50000, kIpProtocolUdp);
  const NetAddr remote = ipv4(198, 51, 100, 7, 53, kIpProtocolUdp);
  VconnObj* idle = create_from_record(local, remote, kVconnOutbound);
  VconnObj* pending = create_from_record(local, ipv4(198, 51, 100, 8, 53, kIpProtocolUdp), kVconnOutbound);
  VconnObj* not_expiring = create_from_record(local, ipv4(198, 51, 100, 9, 53, kIpProtocolUdp), kVconnOutbound, 0);
  InterlockedIncrement(&pending->pending_notifications);

  advance(milliseconds(14900));
  EXPECT_TRUE(is_live(idle->cookie));
  advance(milliseconds(2200));
  EXPECT_FALSE(is_live(idle->cookie)) << "closed by 17 s";
  EXPECT_EQ(ReadUCharNoFence(&idle->closed), 1);
  EXPECT_TRUE(is_live(pending->cookie));

  // This advance brings the clock from 17.1 s to 99.9 s, just short of the 100 s limit for pending
  // notices.
  advance(seconds(100) - milliseconds(17100) - milliseconds(100));
  EXPECT_TRUE(is_live(pending->cookie));
  advance(milliseconds(2200));
  EXPECT_FALSE(is_live(pending->cookie)) << "closed by 102 s";
  EXPECT_TRUE(is_live(not_expiring->cookie));

  // The pending count is restored before the vconns are released.
  InterlockedDecrement(&pending->pending_notifications);
  VconnRelease(&idle);
  VconnRelease(&pending);
  close_record(&not_expiring);
}

TEST_F(VconnLifeTest, TheIdleLifetimeComesFromTheServerPolicy) {
  publish_policy(sd87::writer::CurrentServerPolicyRecord().UDPVirtualConnectionLifeTime(4000), 1);
  VconnObj* vconn = create_from_record(ipv4(192, 0, 2, 10, 50000, kIpProtocolUdp),
                                       ipv4(198, 51, 100, 7, 53, kIpProtocolUdp), kVconnInbound);
  advance(milliseconds(3900));
  EXPECT_TRUE(is_live(vconn->cookie));
  advance(milliseconds(2200));
  EXPECT_FALSE(is_live(vconn->cookie));
  VconnRelease(&vconn);
}

// A get_control routine that always refuses, used to make the control step of creation fail.
NTSTATUS refuse_control(PVOID, VConnControl**) { return STATUS_ACCESS_DENIED; }

// In the first half the control step fails, and both GetVConnCtlObj and FillVConnNotFilledFields
// log its status. In the second half the inspector step fails. Cookie 99, notify_status 0 and item
// 1 are sentinels that the failed call overwrites with 0, 1 and null.
TEST_F(VconnLifeTest, AFailedControlOrInspectorFailsTheCreationAndGivesBackWhatItTook) {
  VconnCreateParams params = record_params(kLocal, kRemote, kVconnOutbound, 0);
  params.field_mask = kVconnAllFields;
  params.get_control = refuse_control;
  VconnObj* vconn = nullptr;
  EXPECT_EQ(CreateVconnConnection(&params, &vconn), STATUS_ACCESS_DENIED);
  EXPECT_EQ(vconn, nullptr);
  EXPECT_EQ(count_lines("GetVConnCtlObj failed: 0xC0000022"), 1u);
  EXPECT_EQ(count_lines("FillVConnNotFilledFields failed: 0xC0000022"), 1u);

  Inspectors::instance().fail_with(STATUS_INSUFFICIENT_RESOURCES);
  FakeControl control;
  const ConnClientInfo info = client(10);
  ULONG64 cookie = 99;
  ULONG notify_status = 0;
  ThreadPoolWorkItem* item = reinterpret_cast<ThreadPoolWorkItem*>(1);
  EXPECT_EQ(VconnCreateConnection(kIpProtocolTcp, &kLocal, &kRemote, kVconnOutbound, 0, 0, &info, 0, 0,
                                  control.control(), nullptr, &cookie, &notify_status, &item),
            STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(cookie, 0u);
  EXPECT_EQ(notify_status, 1u);
  EXPECT_EQ(item, nullptr);
  EXPECT_EQ(control.references, 1) << "the vconn's reference went with it";
  EXPECT_EQ(count_lines("CreateVconnDataInspectorForStreamProvider failed: 0xC000009A"), 1u);
  EXPECT_EQ(count_lines("CreateVconnConnection failed: 0xC000009A"), 1u);
  ULONG direction = 0;
  ConnClientInfo found[2];
  // The failed vconn was never linked, so neither the live list nor the removal list finds the
  // pair.
  EXPECT_EQ(info_of(kLocal, kRemote, &direction, found), STATUS_NOT_FOUND) << "nothing was listed";
}

// Allocation is failed only for the "tcvc" tag that VconnObjCreate uses. It is turned back on
// straight after the call, so teardown can allocate. Null notify_status and item show that those
// outputs may be left out.
TEST_F(VconnLifeTest, AnObjectThatCannotBeAllocatedFailsTheCreation) {
  km::control::fail_allocations(km::pool_tag("tcvc"), true);
  FakeControl control;
  const ConnClientInfo info = client(10);
  ULONG64 cookie = 99;
  EXPECT_EQ(VconnCreateConnection(kIpProtocolTcp, &kLocal, &kRemote, kVconnOutbound, 0, 0, &info, 0, 0,
                                  control.control(), nullptr, &cookie, nullptr, nullptr),
            STATUS_INSUFFICIENT_RESOURCES);
  km::control::fail_allocations(km::pool_tag("tcvc"), false);
  EXPECT_EQ(cookie, 0u);
  EXPECT_EQ(control.references, 1);
  EXPECT_EQ(count_lines("obj_create(vconn) failed: 0xC000009A"), 1u);
}

}  // namespace
