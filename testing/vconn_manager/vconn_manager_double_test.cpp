/*
 * Tests the vconn manager double: with no double installed the exported Vconn functions answer
 * fixed defaults, and once a VconnManagerDouble is constructed they follow its scripts and record
 * every call. Constructing the double installs it and destroying it uninstalls it, so each test
 * builds one before driving the API. Each test pairs it with a FakeControl, creates connections
 * through the create helper, then checks the double's records, the control's reference counts and
 * the logged lines. Time is virtual: elapsed time is compared exactly against scripted delays, and
 * only waits, advance and run_until_idle move it.
 */
#include "testing/vconn_manager/vconn_manager_double.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "base/clock.h"
#include "common/objects.h"
#include "double_test_support.h"
#include "km/time.h"

namespace {

using vconn_double_testing::client;
using vconn_double_testing::DoubleTest;
using vconn_double_testing::FakeControl;
using vconn_double_testing::kLocal;
using vconn_double_testing::kRemote;
using namespace vconn_testing;

// IP protocol numbers for TCP and UDP, passed as the protocol argument of a creation.
constexpr UCHAR kTcp = 6;
constexpr UCHAR kUdp = 17;

// What a creation handed back.
struct Created {
  // Holds every output of one VconnCreateConnection call, so each test can check them together.
  NTSTATUS status;
  ULONG64 cookie;
  ULONG notify_status;
  ThreadPoolWorkItem* item;
};

// Cookie and item are prefilled with non-zero values so a test can tell whether the call overwrote
// or cleared them. Both the notify status and item outputs are always passed here; the test at the
// end of the async group passes null for them instead.
Created create(FakeControl& control, UCHAR protocol = kTcp, ULONG direction = kVconnOutbound, ULONG pid = 100) {
  Created out = {STATUS_SUCCESS, 0xFFFF, 0, reinterpret_cast<ThreadPoolWorkItem*>(1)};
  const ConnClientInfo info = client(pid);
  out.status = VconnCreateConnection(protocol, &kLocal, &kRemote, direction, 0, 0, &info, kVconnWaitNormal, 0,
                                     control.control(), nullptr, &out.cookie, &out.notify_status, &out.item);
  return out;
}

// Differences of this value are compared against exact millisecond counts below, which holds only
// because the fixture's clock moves when the test makes it.
ULONGLONG now() { return KeQueryInterruptTime(); }

using VconnManagerDoubleTest = DoubleTest;

// No double exists yet, so every call here reaches the defaults; the double built at the end
// proves nothing was recorded before it was installed.
TEST_F(VconnManagerDoubleTest, WithoutADoubleTheFunctionsAnswerAsTheInterimDefaults) {
  FakeControl control;
  const Created first = create(control);
  const Created second = create(control, kUdp);
  EXPECT_EQ(first.status, STATUS_SUCCESS);
  EXPECT_NE(first.cookie, 0u);
  EXPECT_NE(second.cookie, first.cookie);
  EXPECT_EQ(first.notify_status, kVconnNotifyFinished);
  EXPECT_EQ(first.item, nullptr);
  // The default creation takes no reference on the control, and the close below gives none back.
  EXPECT_EQ(control.add_refs, 0);

  // Prefilled non-null so the expectation proves the default clears the output.
  VconnDataInspector* inspector = reinterpret_cast<VconnDataInspector*>(1);
  EXPECT_EQ(VconnGetConnectionDataInspector(first.cookie, &inspector), STATUS_VCONN_NO_INSPECTOR);
  EXPECT_EQ(inspector, nullptr);
  UCHAR allowed = 0;
  EXPECT_EQ(VconnIsConnectionAllowed(&kLocal, &kRemote, kVconnInbound, nullptr, &allowed), STATUS_SUCCESS);
  EXPECT_EQ(allowed, 1);
  ConnClientInfo info[2] = {client(1), client(2)};
  // A value no direction uses, so an untouched output is visible.
  ULONG direction = 7;
  EXPECT_EQ(VconnGetConnectionInfoByAddresses(&kLocal, &kRemote, &direction, info), STATUS_NOT_FOUND);
  EXPECT_EQ(info[0].filled + info[1].filled, 0);
  EXPECT_EQ(Initialize_Vconn(), STATUS_SUCCESS);
  // Every listed helper code gives the same status; only a null request is treated differently.
  for (ULONG code : {0u, 1u, 2u, 3u, 4u, 5u}) {
    VConnHelperRequest request = {code, nullptr};
    EXPECT_EQ(VconnHelperDispatchRequest(nullptr, &request), STATUS_NOT_IMPLEMENTED) << code;
  }
  EXPECT_EQ(VconnHelperDispatchRequest(nullptr, nullptr), STATUS_INVALID_PARAMETER);
  VconnNotifyConnectionEstablished(first.cookie);
  WaitForVconnAsyncNotifyResult(nullptr);
  VconnCloseConnection(first.cookie);
  Cleanup_Vconn();
  EXPECT_EQ(control.releases, 0);

  // A double installed afterwards saw none of it.
  VconnManagerDouble manager;
  EXPECT_TRUE(manager.calls().empty());
  EXPECT_EQ(VconnManagerDouble::installed(), &manager);
}

TEST_F(VconnManagerDoubleTest, EachCreationScript) {
  struct Case {
    const char* name;
    CreationScript script;
    NTSTATUS status;
    bool cookie;
    ULONG notify_status;
  };
  // A failure before the cookie leaves no connection and no reference, while a failure after it
  // still hands out an open connection holding one reference, which the caller must close.
  const Case cases[] = {
      {"default", {}, STATUS_SUCCESS, true, kVconnNotifyFinished},
      {"status word", {.notify_status = kVconnNotifyWaited | kVconnNotifyFinished}, STATUS_SUCCESS, true,
       kVconnNotifyWaited | kVconnNotifyFinished},
      {"before the cookie", {.fail_before_cookie = STATUS_INSUFFICIENT_RESOURCES}, STATUS_INSUFFICIENT_RESOURCES,
       false, 1},
      {"after the cookie", {.fail_after_cookie = STATUS_ACCESS_DENIED}, STATUS_ACCESS_DENIED, true,
       kVconnNotifyFinished},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VconnManagerDouble manager;
    FakeControl control;
    manager.create_next(c.script);
    const Created created = create(control, kTcp, kVconnInbound, 321);
    EXPECT_EQ(created.status, c.status);
    EXPECT_EQ(created.cookie != 0, c.cookie);
    EXPECT_EQ(created.notify_status, c.notify_status);
    EXPECT_EQ(created.item, nullptr);
    EXPECT_EQ(manager.is_open(created.cookie), c.cookie);
    // One reference is held per open connection, matching the control's add_refs.
    EXPECT_EQ(manager.references_held(), c.cookie ? 1 : 0);
    EXPECT_EQ(control.add_refs, c.cookie ? 1 : 0);

    const std::vector<CreateRecord> creations = manager.creations();
    ASSERT_EQ(creations.size(), 1u);
    const CreateRecord& record = creations[0];
    EXPECT_EQ(record.protocol, kTcp);
    EXPECT_EQ(std::memcmp(&record.local, &kLocal, sizeof(NetAddr)), 0);
    EXPECT_EQ(std::memcmp(&record.remote, &kRemote, sizeof(NetAddr)), 0);
    EXPECT_EQ(record.direction, kVconnInbound);
    ASSERT_TRUE(record.client.has_value());
    EXPECT_EQ(ULONG{record.client->process_id}, 321u);
    EXPECT_EQ(record.wait_mode, kVconnWaitNormal);
    EXPECT_EQ(record.control, control.control());
    EXPECT_EQ(record.cookie, created.cookie);
    EXPECT_EQ(record.status, c.status);
    VconnCloseConnection(created.cookie);
    // The close gives back every reference the creation took, including none when no cookie was
    // issued.
    EXPECT_EQ(control.releases, control.add_refs.load());
  }
}

// Queued scripts are used one per creation in order, and the standing script applies once the
// queue is empty. Here the first creation fails early and the next two use the standing failure.
TEST_F(VconnManagerDoubleTest, QueuedCreationScriptsComeFirstThenTheStandingOne) {
  VconnManagerDouble manager;
  FakeControl control;
  manager.create_always({.fail_after_cookie = STATUS_ACCESS_DENIED});
  manager.create_next({.fail_before_cookie = STATUS_NO_MEMORY});
  EXPECT_EQ(create(control).status, STATUS_NO_MEMORY);
  const Created second = create(control);
  const Created third = create(control);
  EXPECT_EQ(second.status, STATUS_ACCESS_DENIED);
  EXPECT_EQ(third.status, STATUS_ACCESS_DENIED);
  // A failure after the cookie leaves the connection open, so both must still be closed.
  VconnCloseConnection(second.cookie);
  VconnCloseConnection(third.cookie);
}

// FakeControl starts with one reference of its own, so after creation first_control reports 2.
TEST_F(VconnManagerDoubleTest, TheControlIsHeldOnceFromCreationToCloseAndCloseIsRecordedEachTime) {
  VconnManagerDouble manager;
  FakeControl first_control;
  FakeControl second_control;
  const Created first = create(first_control);
  const Created second = create(second_control, kUdp);
  EXPECT_EQ(manager.references_held(), 2);
  EXPECT_EQ(manager.references_held(first.cookie), 1);
  EXPECT_EQ(first_control.references, 2);

  // Reporting establishment changes no reference count; only the close releases.
  VconnNotifyConnectionEstablished(first.cookie);
  VconnCloseConnection(first.cookie);
  EXPECT_EQ(first_control.releases, 1);
  EXPECT_EQ(first_control.references, 1);
  EXPECT_FALSE(manager.is_open(first.cookie));
  EXPECT_EQ(manager.references_held(first.cookie), 0);
  EXPECT_EQ(manager.references_held(), 1);

  // A second close, and one of a cookie never handed out, give nothing back.
  VconnCloseConnection(first.cookie);
  VconnCloseConnection(0xDEAD);
  EXPECT_EQ(first_control.releases, 1);
  VconnCloseConnection(second.cookie);
  EXPECT_EQ(second_control.releases, 1);
  EXPECT_EQ(manager.references_held(), 0);

  EXPECT_EQ(manager.established(), std::vector<ULONG64>{first.cookie});
  // Every close is recorded, including repeats and unknown cookies, even though only the first
  // close of each real cookie releases anything.
  EXPECT_EQ(manager.closes(), (std::vector<ULONG64>{first.cookie, first.cookie, 0xDEAD, second.cookie}));
  EXPECT_EQ(manager.calls(), (std::vector<Call>{Call::kCreate, Call::kCreate, Call::kEstablished, Call::kClose,
                                                Call::kClose, Call::kClose, Call::kClose}));
}

// By default a TCP creation gets an inspector and a UDP one does not; a script with inspector
// false suppresses it for TCP too.
TEST_F(VconnManagerDoubleTest, TcpConnectionsHaveAnInspectorAndUdpOnesNone) {
  VconnManagerDouble manager;
  FakeControl control;
  const Created tcp = create(control);
  const Created udp = create(control, kUdp);
  manager.create_next({.inspector = false});
  const Created bare = create(control);

  InspectorDouble* double_of_tcp = manager.inspector(tcp.cookie);
  ASSERT_NE(double_of_tcp, nullptr);
  EXPECT_EQ(double_of_tcp->attaches(), 1u);
  EXPECT_NE(double_of_tcp->attached_to(), nullptr);
  EXPECT_EQ(manager.inspector(udp.cookie), nullptr);
  EXPECT_EQ(manager.inspector(bare.cookie), nullptr);

  VconnDataInspector* inspector = nullptr;
  // Fetching the inspector gives the caller its own reference, raising the count from 1 to 2.
  ASSERT_EQ(VconnGetConnectionDataInspector(tcp.cookie, &inspector), STATUS_SUCCESS);
  EXPECT_EQ(inspector, double_of_tcp->inspector());
  EXPECT_EQ(double_of_tcp->references(), 2);
  for (ULONG64 cookie : {udp.cookie, bare.cookie}) {
    inspector = reinterpret_cast<VconnDataInspector*>(1);
    EXPECT_EQ(VconnGetConnectionDataInspector(cookie, &inspector), STATUS_VCONN_NO_INSPECTOR);
    EXPECT_EQ(inspector, nullptr);
  }
  // An unknown cookie answers STATUS_NOT_FOUND, unlike a known connection without an inspector.
  EXPECT_EQ(VconnGetConnectionDataInspector(0xDEAD, &inspector), STATUS_NOT_FOUND);

  // The close closes the inspector and drops the manager's reference; the caller's stays.
  VconnCloseConnection(tcp.cookie);
  EXPECT_EQ(double_of_tcp->closes(), 1u);
  EXPECT_EQ(double_of_tcp->references(), 1);
  // After the close the connection is gone, so the lookup no longer finds it.
  EXPECT_EQ(VconnGetConnectionDataInspector(tcp.cookie, &inspector), STATUS_NOT_FOUND);
  // The caller's reference from the earlier fetch is the last one and must be released here.
  double_of_tcp->inspector()->ops->release(double_of_tcp->inspector());
  EXPECT_EQ(double_of_tcp->references(), 0);
  // The double keeps its InspectorDouble after the close and the final release, so the test can
  // still check it.
  EXPECT_EQ(manager.inspector(tcp.cookie), double_of_tcp);  // still there for the test
  VconnCloseConnection(udp.cookie);
  VconnCloseConnection(bare.cookie);
}

// Each connection's inspector follows its own creation's script from its first packet on.
TEST_F(VconnManagerDoubleTest, AnInspectorAnswersAsItsCreationScriptSays) {
  VconnManagerDouble manager;
  FakeControl control;
  // The listed answers are used one per packet in order, then the standing answer repeats for
  // every later packet. A failing answer returns its status and leaves the result output
  // untouched.
  manager.create_next({.inspector_answers = {{.result = kVconnInspectAbsorb}, {.status = STATUS_UNSUCCESSFUL}},
                       .inspector_standing = {.result = kVconnInspectNotAccepted}});
  const Created scripted = create(control);
  const Created plain = create(control);

  // Each call fetches the inspector, which adds a reference, feeds count one-byte packets,
  // releasing each one, and releases the inspector at the end, so the references are balanced.
  const auto answers = [](ULONG64 cookie, int count) {
    std::vector<std::pair<NTSTATUS, ULONG>> seen;
    VconnDataInspector* inspector = nullptr;
    EXPECT_EQ(VconnGetConnectionDataInspector(cookie, &inspector), STATUS_SUCCESS);
    for (int i = 0; i < count; ++i) {
      VconnAppPacketData* packet = nullptr;
      EXPECT_EQ(CreatePreallocatedVconnAppPacketData(1, 0, &packet), STATUS_SUCCESS);
      ULONG result = 0xFF;
      const NTSTATUS status = inspector->ops->inspect_data(inspector, packet, &result);
      seen.emplace_back(status, result);
      packet->ops->release(packet);
    }
    inspector->ops->release(inspector);
    return seen;
  };
  EXPECT_EQ(answers(scripted.cookie, 4),
            (std::vector<std::pair<NTSTATUS, ULONG>>{{STATUS_SUCCESS, kVconnInspectAbsorb},
                                                     {STATUS_UNSUCCESSFUL, 0xFF},
                                                     {STATUS_SUCCESS, kVconnInspectNotAccepted},
                                                     {STATUS_SUCCESS, kVconnInspectNotAccepted}}));
  // A creation with no inspector script accepts every packet with success.
  EXPECT_EQ(answers(plain.cookie, 1), (std::vector<std::pair<NTSTATUS, ULONG>>{{STATUS_SUCCESS, kVconnInspectAccept}}));
  EXPECT_EQ(manager.inspector(scripted.cookie)->kept_bytes(false), 1u);
  VconnCloseConnection(scripted.cookie);
  VconnCloseConnection(plain.cookie);
}

// An asynchronous answer makes the creation return a work item and a queued, reply-asked status;
// the item completes only once the virtual delay has passed.
TEST_F(VconnManagerDoubleTest, AnAsynchronousAnswerCompletesTheItemAfterItsVirtualDelay) {
  VconnManagerDouble manager;
  FakeControl control;
  manager.create_next({.async = AsyncAnswer{.delay_ms = 1500}});
  const ULONGLONG start = now();
  const Created created = create(control);
  ASSERT_NE(created.item, nullptr);
  EXPECT_EQ(created.notify_status, kVconnNotifyQueued | kVconnNotifyReplyAsked);
  EXPECT_FALSE(IsThreadPoolWorkItemCompleted(created.item));

  // The wait moves the virtual clock by exactly the scripted 1500 ms.
  WaitForVconnAsyncNotifyResult(created.item);
  EXPECT_EQ(now() - start, static_cast<ULONGLONG>(platform::milliseconds(1500)));
  EXPECT_TRUE(IsThreadPoolWorkItemCompleted(created.item));
  // The caller owns a reference to the returned item and must release it.
  obj_release(created.item);

  const std::vector<WaitRecord> waits = manager.waits();
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0].item, created.item);
  EXPECT_EQ(waits[0].wait_result, STATUS_SUCCESS);
  EXPECT_TRUE(waits[0].completed);
  const std::vector<AnswerRecord> answers = manager.answers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0].refused);
  EXPECT_EQ(control.disconnects, 0);
  // A wait that ends with the answer logs no wait-result line.
  EXPECT_EQ(lines_containing("Message response wait result"), 0u);

  // A wait for an item already done, or for none, returns at once.
  WaitForVconnAsyncNotifyResult(nullptr);
  EXPECT_EQ(now() - start, static_cast<ULONGLONG>(platform::milliseconds(1500)));
  VconnCloseConnection(created.cookie);
}

// A refusing answer calls the control's disconnect before completing the item, and records the
// status the disconnect returned.
TEST_F(VconnManagerDoubleTest, ARefusingAnswerDisconnectsBeforeItCompletes) {
  VconnManagerDouble manager;
  FakeControl control;
  control.disconnect_status = STATUS_UNSUCCESSFUL;
  manager.create_next({.async = AsyncAnswer{.delay_ms = 10, .refuse = true}});
  const Created created = create(control);
  WaitForVconnAsyncNotifyResult(created.item);
  obj_release(created.item);
  EXPECT_EQ(control.disconnects, 1);
  const std::vector<AnswerRecord> answers = manager.answers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].refused);
  EXPECT_EQ(answers[0].disconnect_status, STATUS_UNSUCCESSFUL);
  // The disconnect runs on the reference the manager already holds, so the close still releases
  // exactly one.
  EXPECT_EQ(manager.references_held(created.cookie), 1);  // the disconnect took no reference of its own
  VconnCloseConnection(created.cookie);
  EXPECT_EQ(control.releases, 1);
}

// Closing before the answer arrives means the refusal finds no connection, so disconnect is never
// called and the recorded status stays STATUS_SUCCESS.
TEST_F(VconnManagerDoubleTest, ARefusalAfterTheCloseFindsNoConnectionToDisconnect) {
  VconnManagerDouble manager;
  FakeControl control;
  manager.create_next({.async = AsyncAnswer{.delay_ms = 10, .refuse = true}});
  const Created created = create(control);
  VconnCloseConnection(created.cookie);
  WaitForVconnAsyncNotifyResult(created.item);
  obj_release(created.item);
  EXPECT_EQ(control.disconnects, 0);
  ASSERT_EQ(manager.answers().size(), 1u);
  EXPECT_EQ(manager.answers()[0].disconnect_status, STATUS_SUCCESS);
}

// With an answer that never comes, the wait gives up after kReplyTimeoutMs of virtual time and
// logs the wait result and that the item is not completed.
TEST_F(VconnManagerDoubleTest, AnAnswerThatNeverComesEndsTheWaitAtTheReplyTimeOut) {
  VconnManagerDouble manager;
  FakeControl control;
  manager.create_next({.async = AsyncAnswer{.never = true}});
  const Created created = create(control);
  const ULONGLONG start = now();
  WaitForVconnAsyncNotifyResult(created.item);
  EXPECT_EQ(now() - start, static_cast<ULONGLONG>(platform::milliseconds(kReplyTimeoutMs)));
  EXPECT_FALSE(IsThreadPoolWorkItemCompleted(created.item));
  EXPECT_EQ(lines_containing("Message response wait result: 0x00000102"), 1u);
  EXPECT_EQ(lines_containing("is still not completed"), 1u);
  EXPECT_EQ(lines_containing("WaitForVconnAsyncNotifyResult failed"), 0u);
  const std::vector<WaitRecord> waits = manager.waits();
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0].wait_result, STATUS_TIMEOUT);
  EXPECT_FALSE(waits[0].completed);
  // No answer was delivered, so none is recorded.
  EXPECT_TRUE(manager.answers().empty());
  obj_release(created.item);  // the caller's was the last reference
  VconnCloseConnection(created.cookie);
}

// Null notify status and item outputs are accepted; the answer is still scheduled and runs when
// the clock passes its delay.
TEST_F(VconnManagerDoubleTest, WithoutAnItemOutputTheAnswerStillComes) {
  VconnManagerDouble manager;
  FakeControl control;
  manager.create_next({.async = AsyncAnswer{.delay_ms = 5, .refuse = true}});
  const ConnClientInfo info = client(1);
  ULONG64 cookie = 0;
  ASSERT_EQ(VconnCreateConnection(kTcp, &kLocal, &kRemote, kVconnOutbound, 0, 0, &info, kVconnWaitNormal, 0,
                                  control.control(), nullptr, &cookie, nullptr, nullptr),
            STATUS_SUCCESS);
  // Advancing 10 ms passes the 5 ms delay, so the refusal has disconnected by the next line.
  advance(platform::milliseconds(10));
  EXPECT_EQ(control.disconnects, 1);
  EXPECT_EQ(manager.creations()[0].async_item, nullptr);
  VconnCloseConnection(cookie);
}

// With gate_disconnect the fake control's disconnect signals entered and then blocks until proceed
// is set, holding the disconnect open across the close.
TEST_F(VconnManagerDoubleTest, ADisconnectStillRunningWhenTheConnectionClosesKeepsTheControlUntilItReturns) {
  VconnManagerDouble manager;
  FakeControl control;
  control.gate_disconnect = true;
  manager.create_next({.async = AsyncAnswer{.delay_ms = 100, .refuse = true}});
  const Created created = create(control);
  advance(platform::milliseconds(200));  // the answer reached the disconnect at 100 ms and waits there
  ASSERT_EQ(KeReadStateEvent(&control.entered), 1);

  // The close cannot release the control while the disconnect is still running; the reference
  // stays until it returns.
  VconnCloseConnection(created.cookie);
  EXPECT_EQ(control.releases, 0);
  EXPECT_EQ(manager.references_held(created.cookie), 1);

  // Letting the disconnect return, then waiting and running until idle, allows the deferred
  // release to happen.
  KeSetEvent(&control.proceed, IO_NO_INCREMENT, FALSE);
  WaitForVconnAsyncNotifyResult(created.item);
  obj_release(created.item);
  run_until_idle();
  EXPECT_EQ(control.disconnects, 1);
  EXPECT_EQ(control.releases, 1);
  EXPECT_EQ(manager.references_held(), 0);
}

// The destructor cancels the pending 10 s answer without disconnecting, releases the control
// reference it held, and uninstalls itself.
TEST_F(VconnManagerDoubleTest, TheDestructorCancelsPendingAnswersAndGivesBackWhatIsHeld) {
  FakeControl control;
  ThreadPoolWorkItem* item = nullptr;
  {
    VconnManagerDouble manager;
    manager.create_next({.async = AsyncAnswer{.delay_ms = 10000, .refuse = true}});
    item = create(control).item;
  }
  EXPECT_EQ(control.disconnects, 0);
  EXPECT_EQ(control.releases, 1);
  EXPECT_EQ(VconnManagerDouble::installed(), nullptr);
  // A cancelled answer never completes the item, and the caller still owns its reference to
  // release.
  EXPECT_FALSE(IsThreadPoolWorkItemCompleted(item));
  obj_release(item);
  // The tear-down finds no thread still running.
}

TEST_F(VconnManagerDoubleTest, CleanupClosesWhatIsOpenAndReportsWhatOthersStillHold) {
  VconnManagerDouble manager;
  FakeControl control;
  // Initialize_Vconn returns the scripted status; this does not stop the creations that follow.
  manager.initialize_returns(STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Initialize_Vconn(), STATUS_UNSUCCESSFUL);
  const Created closed = create(control);
  const Created open = create(control);
  const Created held = create(control);
  VconnCloseConnection(closed.cookie);
  VconnDataInspector* inspector = nullptr;
  ASSERT_EQ(VconnGetConnectionDataInspector(held.cookie, &inspector), STATUS_SUCCESS);

  // Cleanup closes the two connections still open, bringing the control's releases to 3 with the
  // earlier close. The connection whose inspector the caller still holds is counted and logged as
  // leaked.
  Cleanup_Vconn();
  EXPECT_EQ(control.releases, 3);
  EXPECT_FALSE(manager.is_open(open.cookie));
  EXPECT_EQ(manager.inspector(open.cookie)->closes(), 1u);
  const std::vector<CleanupRecord> cleanups = manager.cleanups();
  ASSERT_EQ(cleanups.size(), 1u);
  EXPECT_EQ(cleanups[0].closed, 2u);
  EXPECT_EQ(cleanups[0].leaked, 1u);
  EXPECT_EQ(lines_containing("Detected 1 leaked connection objects"), 1u);
  // The caller's inspector reference outlives cleanup and is released only now.
  inspector->ops->release(inspector);
  EXPECT_EQ(manager.calls().front(), Call::kInitialize);
  EXPECT_EQ(manager.calls().back(), Call::kCleanup);
}

// By default the pre-check allows; allow sets the verdict for later checks and allow_fails makes
// them return a failure status.
TEST_F(VconnManagerDoubleTest, ThePreCheckAnswersItsVerdictOrItsFailure) {
  VconnManagerDouble manager;
  const ConnClientInfo info = client(77);
  UCHAR allowed = 9;
  EXPECT_EQ(VconnIsConnectionAllowed(&kLocal, &kRemote, kVconnInbound, &info, &allowed), STATUS_SUCCESS);
  EXPECT_EQ(allowed, 1);
  manager.allow(0);
  EXPECT_EQ(VconnIsConnectionAllowed(&kLocal, &kRemote, kVconnOutbound, nullptr, &allowed), STATUS_SUCCESS);
  EXPECT_EQ(allowed, 0);
  manager.allow_fails(STATUS_NOT_FOUND);
  EXPECT_EQ(VconnIsConnectionAllowed(&kLocal, &kRemote, kVconnOutbound, &info, &allowed), STATUS_NOT_FOUND);
  // On failure the output reads 1, not the 0 left by the previous check.
  EXPECT_EQ(allowed, 1);

  const std::vector<AllowedRecord> checks = manager.allowed_checks();
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_EQ(checks[0].direction, kVconnInbound);
  ASSERT_TRUE(checks[0].client.has_value());
  EXPECT_EQ(ULONG{checks[0].client->process_id}, 77u);
  // A null client is recorded as an empty optional.
  EXPECT_FALSE(checks[1].client.has_value());
  EXPECT_EQ(checks[1].allowed, 0);
  EXPECT_EQ(checks[2].status, STATUS_NOT_FOUND);
  EXPECT_EQ(std::memcmp(&checks[2].remote, &kRemote, sizeof(NetAddr)), 0);
}

// By default the look-up answers STATUS_NOT_FOUND and leaves every output untouched, including the
// sentinel direction 7.
TEST_F(VconnManagerDoubleTest, TheAddressLookUpFindsWhatItIsToldOrFails) {
  VconnManagerDouble manager;
  ConnClientInfo info[2] = {client(5), client(6)};
  ULONG direction = 7;
  EXPECT_EQ(VconnGetConnectionInfoByAddresses(&kLocal, &kRemote, &direction, info), STATUS_NOT_FOUND);
  EXPECT_EQ(info[0].filled + info[1].filled, 0);
  EXPECT_EQ(direction, 7u);

  // The scripted result fills the direction and both client slots.
  manager.find_by_addresses({kVconnInbound, {client(42), client(42)}});
  EXPECT_EQ(VconnGetConnectionInfoByAddresses(&kLocal, &kRemote, &direction, info), STATUS_SUCCESS);
  EXPECT_EQ(direction, kVconnInbound);
  EXPECT_EQ(ULONG{info[0].process_id}, 42u);
  EXPECT_EQ(ULONG{info[1].process_id}, 42u);

  manager.find_by_addresses_fails(STATUS_INVALID_PARAMETER);
  EXPECT_EQ(VconnGetConnectionInfoByAddresses(&kLocal, &kRemote, &direction, info), STATUS_INVALID_PARAMETER);
  // After a scripted failure the first slot reads not filled, although the previous look-up had
  // filled it.
  EXPECT_EQ(info[0].filled, 0);

  const std::vector<AddressRecord> queries = manager.address_queries();
  // Every query is recorded, failed ones included, three in all.
  ASSERT_EQ(queries.size(), 3u);
  EXPECT_EQ(queries[1].status, STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(&queries[1].local, &kLocal, sizeof(NetAddr)), 0);
}

// Helper requests answer STATUS_NOT_IMPLEMENTED until helper_dispatch_status sets the status for
// every later request, whatever its code.
TEST_F(VconnManagerDoubleTest, TheHelperRequestsAnswerTheirScriptedStatus) {
  VconnManagerDouble manager;
  int arguments = 0;
  VConnHelperRequest request = {3, &arguments};
  EXPECT_EQ(VconnHelperDispatchRequest(nullptr, &request), STATUS_NOT_IMPLEMENTED);
  manager.helper_dispatch_status(STATUS_SUCCESS);
  request.code = 9;
  EXPECT_EQ(VconnHelperDispatchRequest(nullptr, &request), STATUS_SUCCESS);
  // A null request still answers STATUS_INVALID_PARAMETER after the scripted status, and is
  // recorded like the others.
  EXPECT_EQ(VconnHelperDispatchRequest(nullptr, nullptr), STATUS_INVALID_PARAMETER);

  const std::vector<HelperRecord> requests = manager.helper_requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].code, 3u);
  // Each record keeps the request's arguments pointer as it was passed.
  EXPECT_EQ(requests[0].arguments, &arguments);
  EXPECT_EQ(requests[0].status, STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(requests[1].code, 9u);
  EXPECT_EQ(requests[1].status, STATUS_SUCCESS);
  EXPECT_EQ(manager.calls(), (std::vector<Call>{Call::kHelperDispatch, Call::kHelperDispatch, Call::kHelperDispatch}));
}

}  // namespace
