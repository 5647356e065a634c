/*
 * Tests the inspector double through the same object a transport receives. Each test creates a
 * connection on an installed manager double with a fake control, takes its inspector with
 * VconnGetConnectionDataInspector, and feeds it packets through inspect_data. Answers scripted on
 * the double decide each packet's status and result: queued ones are used first, then the standing
 * one. The tests then read what the double recorded and what the fake control received. Those
 * records are inspected packets, kept bytes, control calls and reference counts. They show
 * injections, disconnects, and how closing the connection turns later requests into
 * STATUS_NOT_FOUND.
 */
#include "inspector/inspector_double.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "double_test_support.h"
#include "testing/vconn_manager/vconn_manager_double.h"

namespace {

using vconn_double_testing::client;
using vconn_double_testing::DoubleTest;
using vconn_double_testing::FakeControl;
using vconn_double_testing::Injected;
using vconn_double_testing::kLocal;
using vconn_double_testing::kRemote;
using namespace vconn_testing;

// Turns text into the byte vector the double records, so recorded packets compare directly against
// a literal.
std::vector<UCHAR> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// A TCP connection with its inspector double, as the transport sees it: its own reference on the
// inspector, released at the end.
class InspectorDoubleTest : public DoubleTest {
 protected:
  // The manager double must exist before VconnCreateConnection, so that the entry point reaches it
  // rather than the default, which has no inspector. The inspector is then fetched the way a
  // transport would, taking the reference that TearDown releases.
  void SetUp() override {
    DoubleTest::SetUp();
    manager_.emplace();
    const ConnClientInfo info = client(1);
    ASSERT_EQ(VconnCreateConnection(6, &kLocal, &kRemote, kVconnOutbound, 0, 0, &info, kVconnWaitNormal, 0,
                                    control_.control(), nullptr, &cookie_, nullptr, nullptr),
              STATUS_SUCCESS);
    ASSERT_EQ(VconnGetConnectionDataInspector(cookie_, &inspector_), STATUS_SUCCESS);
    // double_ points at the manager's kept copy, which outlives the close and stays valid until
    // manager_ is reset.
    double_ = manager_->inspector(cookie_);
  }
  void TearDown() override {
    // The transport's reference goes back before the close. Tests that already released it set
    // inspector_ to null so it is not released twice. Closing an already closed cookie is only
    // recorded.
    if (inspector_ != nullptr) inspector_->ops->release(inspector_);
    VconnCloseConnection(cookie_);
    // Destroying the manager closes whatever is still open and uninstalls it, before the base
    // fixture's teardown.
    manager_.reset();
    DoubleTest::TearDown();
  }

  // InspectData over a packet holding `text`: its status, and *result (0xFF when not written).
  std::pair<NTSTATUS, ULONG> inspect(const std::string& text, ULONG flags) {
    VconnAppPacketData* packet = nullptr;
    // Each call builds a fresh packet and releases it right after inspect_data returns.
    EXPECT_EQ(CreatePreallocatedVconnAppPacketData(text.size(), 0, &packet), STATUS_SUCCESS);
    std::memcpy(packet->data, text.data(), text.size());
    packet->flags = flags;
    ULONG result = 0xFF;
    const NTSTATUS status = inspector_->ops->inspect_data(inspector_, packet, &result);
    packet->ops->release(packet);
    return {status, result};
  }

  // Lent to the connection created in SetUp; it counts add_refs, injections and disconnects.
  FakeControl control_;
  std::optional<VconnManagerDouble> manager_;
  // Stays 0 unless creation succeeds; every later call names the connection by it.
  ULONG64 cookie_ = 0;
  // The transport's own reference from the look-up, or null once a test has released it itself.
  VconnDataInspector* inspector_ = nullptr;
  InspectorDouble* double_ = nullptr;
};

// Trace: the first inspect takes the first queued answer (block), and the second takes the failing
// one, whose status comes back with *result unwritten. The last two fall to the standing absorb.
// All four packets are recorded, the failed one included, with consecutive serials. Absorbs that
// inject nothing make no control calls.
TEST_F(InspectorDoubleTest, QueuedAnswersComeFirstThenTheStandingOneAndEveryPacketIsRecorded) {
  double_->answer_always({.result = kVconnInspectAbsorb});
  double_->answer_next({.result = kVconnInspectBlock});
  double_->answer_next({.status = STATUS_INSUFFICIENT_RESOURCES, .result = kVconnInspectBlock});
  EXPECT_EQ(inspect("GET /", kVconnPacketPush), std::make_pair(STATUS_SUCCESS, kVconnInspectBlock));
  EXPECT_EQ(inspect("", kVconnPacketInbound | kVconnPacketDisconnect), std::make_pair(STATUS_INSUFFICIENT_RESOURCES, 0xFFu));
  EXPECT_EQ(inspect("HTTP/1.1", kVconnPacketInbound), std::make_pair(STATUS_SUCCESS, kVconnInspectAbsorb));
  EXPECT_EQ(inspect("more", kVconnPacketInbound), std::make_pair(STATUS_SUCCESS, kVconnInspectAbsorb));

  const std::vector<InspectedPacket> seen = double_->inspected();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].bytes, bytes("GET /"));
  EXPECT_EQ(seen[0].flags, kVconnPacketPush);
  EXPECT_TRUE(seen[1].bytes.empty());
  EXPECT_EQ(seen[1].flags, kVconnPacketInbound | kVconnPacketDisconnect);
  EXPECT_EQ(seen[2].serial, seen[1].serial + 1);
  EXPECT_TRUE(double_->control_calls().empty());
}

// Each answer's injection goes out through the connection's control during inspect_data. The first
// uses the default flags, expected as push plus inbound. The second is empty with abort only and
// is followed by the disconnect. That gives three control calls in the order injection, injection,
// disconnect.
TEST_F(InspectorDoubleTest, AnAnswerMayGiveDataBackTheWayItCameAndDisconnectInsideTheCall) {
  double_->answer_next({.result = kVconnInspectAbsorb, .inject = Injection{bytes("HTTP/1.1 200")}});
  double_->answer_next({.result = kVconnInspectBlock,
                        .inject = Injection{{}, kVconnPacketAbort, false},
                        .disconnect = true});
  EXPECT_EQ(inspect("HTTP/1.1 200", kVconnPacketInbound).second, kVconnInspectAbsorb);
  EXPECT_EQ(inspect("x", kVconnPacketInbound).second, kVconnInspectBlock);

  const std::vector<Injected> injected = control_.injections();
  ASSERT_EQ(injected.size(), 2u);
  EXPECT_EQ(injected[0].bytes, "HTTP/1.1 200");
  EXPECT_EQ(injected[0].flags, kVconnPacketPush | kVconnPacketInbound);
  EXPECT_EQ(injected[1].bytes, "");
  EXPECT_EQ(injected[1].flags, kVconnPacketAbort);
  EXPECT_EQ(control_.disconnects, 1);
  const std::vector<ControlCall> calls = double_->control_calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].kind, ControlCall::kInject);
  EXPECT_EQ(calls[2].kind, ControlCall::kDisconnect);
  // The control was borrowed, never referenced again.
  EXPECT_EQ(control_.add_refs, 1);
  // The manager still holds exactly its one reference on the control while the connection is open.
  EXPECT_EQ(manager_->references_held(cookie_), 1);
}

// Injections and disconnects the test asks for later also go through the control, and the
// control's failing status comes back unchanged. After the close neither reaches the control and
// both return STATUS_NOT_FOUND. All four attempts still stay in control_calls, the last carrying
// that status.
TEST_F(InspectorDoubleTest, TheTestMakesItInjectOrDisconnectLaterUntilTheConnectionCloses) {
  control_.inject_status = STATUS_UNSUCCESSFUL;
  EXPECT_EQ(double_->inject({bytes("later"), kVconnPacketPush | kVconnPacketInbound}), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(double_->disconnect(), STATUS_SUCCESS);
  ASSERT_EQ(control_.injections().size(), 1u);
  EXPECT_EQ(control_.injections()[0].flags, kVconnPacketPush | kVconnPacketInbound);
  EXPECT_EQ(control_.disconnects, 1);

  VconnCloseConnection(cookie_);
  EXPECT_EQ(double_->inject({bytes("late")}), STATUS_NOT_FOUND);
  EXPECT_EQ(double_->disconnect(), STATUS_NOT_FOUND);
  EXPECT_EQ(control_.injections().size(), 1u);
  EXPECT_EQ(control_.disconnects, 1);
  const std::vector<ControlCall> calls = double_->control_calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(calls[3].status, STATUS_NOT_FOUND);
}

// Packets inspected under one answer each, then what the test has the double give back.
struct KeepCase {
  // Names the generated test instance.
  const char* name;
  struct Packet {
    const char* text;
    ULONG flags;
    // Queued for just this packet, so no standing answer is involved.
    InspectAnswer answer;
  };
  std::vector<Packet> packets;
  struct Step {
    // Direction to give back or end: true for inbound.
    bool inbound;
    std::optional<size_t> bytes;  // of inject_kept; with `end`, ignored
    bool end = false;             // inject_end_of_stream
  };
  std::vector<Step> steps;
  std::vector<Injected> injected;
  // Bytes still kept inbound and outbound after all steps have run.
  size_t kept_in;
  size_t kept_out;
};

constexpr ULONG kIn = kVconnPacketInbound;
constexpr ULONG kPushIn = kVconnPacketPush | kVconnPacketInbound;
// Absorbs without injecting or passing through, so the bytes stay kept.
const InspectAnswer kAbsorb = {.result = kVconnInspectAbsorb};

// In PartsAcrossPacketsInOrder, abc and def keep six inbound bytes, and asking for 2, 2 and 5
// gives ab, cd and then only the remaining ef. In EachDirectionKeepsItsOwnOrder, 4 outbound bytes
// span GET and the space, leaving 2 inbound and 1 outbound after the end of stream. In
// OnlyAbsorbedBytesAreKept, a default answer, a block, a failing absorb and an empty disconnect
// packet keep nothing.
const KeepCase kKeepCases[] = {
    {"AllThenTheEndOfTheStream",
     {{"HTTP/1.1 ", kIn, kAbsorb}, {"200 OK", kIn | kVconnPacketExpedited, kAbsorb}},
     {{true, std::nullopt}, {true, {}, true}},
     {{"HTTP/1.1 200 OK", kPushIn}, {"", kVconnPacketDisconnect | kIn}},
     0,
     0},
    {"PartsAcrossPacketsInOrder",
     {{"abc", kIn, kAbsorb}, {"def", kIn, kAbsorb}},
     {{true, 2}, {true, 2}, {true, 5}},
     {{"ab", kPushIn}, {"cd", kPushIn}, {"ef", kPushIn}},
     0,
     0},
    {"EachDirectionKeepsItsOwnOrder",
     {{"GET", 0, kAbsorb}, {"abc", kIn, kAbsorb}, {" /", 0, kAbsorb}},
     {{false, 4}, {true, 1}, {false, {}, true}},
     {{"GET ", kVconnPacketPush}, {"a", kPushIn}, {"", kVconnPacketDisconnect}},
     2,
     1},
    {"OnlyAbsorbedBytesAreKept",
     {{"accepted", kIn, {}},
      {"blocked", kIn, {.result = kVconnInspectBlock}},
      {"failed", kIn, {.status = STATUS_UNSUCCESSFUL, .result = kVconnInspectAbsorb}},
      {"", kIn | kVconnPacketDisconnect, kAbsorb},
      {"kept", kIn, kAbsorb}},
     {{true, std::nullopt}},
     {{"kept", kPushIn}},
     0,
     0},
    {"NothingKeptGivesNothingBackButTheEndStillGoes",
     {},
     {{true, std::nullopt}, {false, 3}, {true, {}, true}},
     {{"", kVconnPacketDisconnect | kIn}},
     0,
     0},
};

class InspectorDoubleKeepTest : public InspectorDoubleTest, public ::testing::WithParamInterface<KeepCase> {};

// Every step must succeed even when it gives nothing back, as
// NothingKeptGivesNothingBackButTheEndStillGoes shows, where only the end of stream reaches the
// control.
TEST_P(InspectorDoubleKeepTest, AbsorbedBytesAreKeptAndGivenBackAsTheTestSays) {
  const KeepCase& c = GetParam();
  for (const KeepCase::Packet& packet : c.packets) {
    double_->answer_next(packet.answer);
    inspect(packet.text, packet.flags);
  }
  for (const KeepCase::Step& step : c.steps) {
    const NTSTATUS status =
        step.end ? double_->inject_end_of_stream(step.inbound) : double_->inject_kept(step.inbound, step.bytes);
    EXPECT_EQ(status, STATUS_SUCCESS);
  }
  const std::vector<Injected> injected = control_.injections();
  ASSERT_EQ(injected.size(), c.injected.size());
  for (size_t i = 0; i < injected.size(); ++i) {
    EXPECT_EQ(injected[i].bytes, c.injected[i].bytes) << i;
    EXPECT_EQ(injected[i].flags, c.injected[i].flags) << i;
  }
  EXPECT_EQ(double_->kept_bytes(true), c.kept_in);
  EXPECT_EQ(double_->kept_bytes(false), c.kept_out);
}

// Instances are named by KeepCase::name.
INSTANTIATE_TEST_SUITE_P(Cases, InspectorDoubleKeepTest, ::testing::ValuesIn(kKeepCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A failing injection still removes what it asked for: 4 bytes of abcdef leave and given reports
// 4, while ef stays kept with its original flags. After the close, the outbound give-back drops
// the 3 bytes of out but returns STATUS_NOT_FOUND, and the end of stream is refused the same way.
// All three attempts are recorded, the last with only the disconnect flag.
TEST_F(InspectorDoubleTest, KeptPacketsShowTheirRestAndFlagsAndLeaveWhateverTheControlAnswers) {
  double_->answer_always(kAbsorb);
  inspect("abcdef", kIn | kVconnPacketExpedited);
  inspect("out", 0);
  control_.inject_status = STATUS_UNSUCCESSFUL;
  size_t given = 0;
  EXPECT_EQ(double_->inject_kept(true, 4, &given), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(given, 4u);

  std::vector<InspectedPacket> kept = double_->kept();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].bytes, bytes("ef"));
  EXPECT_EQ(kept[0].flags, kIn | kVconnPacketExpedited);
  EXPECT_EQ(kept[1].bytes, bytes("out"));
  EXPECT_EQ(kept[1].serial, kept[0].serial + 1);

  VconnCloseConnection(cookie_);
  EXPECT_EQ(double_->inject_kept(false, std::nullopt, &given), STATUS_NOT_FOUND);
  EXPECT_EQ(given, 3u);
  EXPECT_EQ(double_->inject_end_of_stream(false), STATUS_NOT_FOUND);
  kept = double_->kept();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].bytes, bytes("ef"));
  const std::vector<ControlCall> calls = double_->control_calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].bytes, bytes("out"));
  EXPECT_EQ(calls[2].flags, kVconnPacketDisconnect);
}

// A pass-through absorb gives the inspected packet itself back, keeping nothing; an inspector
// without records gives it back the same and records nothing, nor does the manager record the
// requests for it.
TEST_F(InspectorDoubleTest, APassThroughAbsorbGivesThePacketBackAsItCameWithOrWithoutRecords) {
  const InspectAnswer pass_through = {.result = kVconnInspectAbsorb, .pass_through = true};
  double_->answer_always(pass_through);
  EXPECT_EQ(inspect("HTTP/1.1", kIn).second, kVconnInspectAbsorb);

  FakeControl quiet_control;
  // The next creation gets a non-recording inspector answering pass-through. That connection
  // becomes the one get_inspector serves without taking the manager's mutex.
  manager_->create_next({.inspector_standing = pass_through, .inspector_records = false});
  const ConnClientInfo info = client(2);
  ULONG64 quiet_cookie = 0;
  ASSERT_EQ(VconnCreateConnection(6, &kLocal, &kRemote, kVconnOutbound, 0, 0, &info, kVconnWaitNormal, 0,
                                  quiet_control.control(), nullptr, &quiet_cookie, nullptr, nullptr),
            STATUS_SUCCESS);
  VconnDataInspector* quiet = nullptr;
  ASSERT_EQ(VconnGetConnectionDataInspector(quiet_cookie, &quiet), STATUS_SUCCESS);
  VconnAppPacketData* packet = nullptr;
  ASSERT_EQ(CreatePreallocatedVconnAppPacketData(3, 0, &packet), STATUS_SUCCESS);
  std::memcpy(packet->data, "GET", 3);
  ULONG result = 0xFF;
  EXPECT_EQ(quiet->ops->inspect_data(quiet, packet, &result), STATUS_SUCCESS);
  EXPECT_EQ(result, kVconnInspectAbsorb);
  packet->ops->release(packet);
  quiet->ops->release(quiet);

  // Each control received exactly one injection: inbound data comes back flagged push plus
  // inbound, outbound data push only.
  for (const auto& [control, sent, flags] :
       {std::tuple(&control_, "HTTP/1.1", kPushIn), std::tuple(&quiet_control, "GET", kVconnPacketPush)}) {
    const std::vector<Injected> injected = control->injections();
    ASSERT_EQ(injected.size(), 1u);
    EXPECT_EQ(injected[0].bytes, sent);
    EXPECT_EQ(injected[0].flags, flags);
  }
  EXPECT_EQ(double_->kept_bytes(true), 0u);
  ASSERT_EQ(double_->control_calls().size(), 1u);
  EXPECT_EQ(double_->control_calls()[0].bytes, bytes("HTTP/1.1"));
  InspectorDouble* quiet_double = manager_->inspector(quiet_cookie);
  EXPECT_TRUE(quiet_double->inspected().empty());
  EXPECT_TRUE(quiet_double->control_calls().empty());
  EXPECT_EQ(quiet_double->kept_bytes(false), 0u);
  // The non-recording double counts no add_ref even though the look-up took one and released it.
  // Its remaining reference is the connection's.
  EXPECT_EQ(quiet_double->add_refs(), 0u);
  EXPECT_EQ(quiet_double->references(), 1);
  const std::vector<ULONG64> requests = manager_->inspector_requests();
  // Look-ups of a non-recording connection leave no request in the manager's list.
  EXPECT_EQ(std::count(requests.begin(), requests.end(), quiet_cookie), 0);
  VconnCloseConnection(quiet_cookie);

  // Once closed, a request for it is refused and recorded as any connection's, and leaves no
  // reference behind.
  VconnDataInspector* closed = nullptr;
  // The close cleared the connection's inspector, so the locked path records this request and
  // returns STATUS_NOT_FOUND.
  EXPECT_EQ(VconnGetConnectionDataInspector(quiet_cookie, &closed), STATUS_NOT_FOUND);
  EXPECT_EQ(closed, nullptr);
  EXPECT_EQ(quiet_double->references(), 0);
  const std::vector<ULONG64> after_close = manager_->inspector_requests();
  EXPECT_EQ(std::count(after_close.begin(), after_close.end(), quiet_cookie), 1);
}

// References are one held by the connection plus one from the transport's look-up, so 2. The close
// releases the connection's and the transport's release brings the count to 0. inspector_ is
// cleared so TearDown does not release it again.
TEST_F(InspectorDoubleTest, AttachCloseAndReferencesAreRecorded) {
  EXPECT_EQ(double_->attaches(), 1u);
  EXPECT_EQ(double_->add_refs(), 1u);  // the transport's look-up
  EXPECT_EQ(double_->references(), 2);
  VconnCloseConnection(cookie_);
  EXPECT_EQ(double_->closes(), 1u);
  EXPECT_EQ(double_->releases(), 1u);
  inspector_->ops->release(inspector_);
  inspector_ = nullptr;
  EXPECT_EQ(double_->releases(), 2u);
  EXPECT_EQ(double_->references(), 0);
}

TEST_F(InspectorDoubleTest, BadArgumentsAreRefusedAndNotRecorded) {
  ULONG result = 0;
  // A null packet is refused before anything is recorded.
  EXPECT_EQ(inspector_->ops->inspect_data(inspector_, nullptr, &result), STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(double_->inspected().empty());
}

}  // namespace
