/*
 * Tests the TCP stream provider that sits on the vconn manager. The fixture starts the manager and
 * the traffic-filter items, registers scripted sub-handlers, and opens vconns whose recording
 * controls capture what the provider injects back; tests then push packets through each
 * connection's data inspector. The checks cover which connections get an inspector, how handlers'
 * creation answers decide the connection's status, how permit, wait, abandon and fail decisions
 * become reinjected bytes, end markers and disconnects, and exact-size parameter reads. Randomised
 * and threaded tests cover transparency, both directions failing at once, and unregistering a
 * handler while traffic flows. Handlers must be made and enabled before connect, since streams are
 * offered to handlers when the connection is created.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vconn_manager_test_support.h"
#include "testing/common/system_threads.h"
#include "testing/kernel/background_thread.h"
#include "testing/stream_harness/random_streams.h"
#include "testing/stream_harness/registered_handlers.h"
#include "testing/stream_harness/scripted_handler.h"
#include "testing/stream_harness/stream_record.h"
#include "trafficflt/ff_stream.h"
#include "trafficflt/ff_traffic.h"

namespace {

using stream_testing::abandon;
using stream_testing::block;
using stream_testing::CreateAnswer;
using stream_testing::DataAnswer;
using stream_testing::DataCall;
using stream_testing::EndMarker;
using stream_testing::fail;
using stream_testing::make_packet;
using stream_testing::more_data;
using stream_testing::permit;
using stream_testing::random_connection;
using stream_testing::random_permit_or_wait;
using stream_testing::RandomConnection;
using stream_testing::RecordingControl;
using stream_testing::ScriptedHandler;
using stream_testing::StreamEvent;
using vconn_manager_testing::client;
using vconn_manager_testing::ipv4;

// Direction flags for feed and the record: true is inbound, the same meaning make_packet's first
// argument has in carry_or_remove.
constexpr bool kIn = true;
constexpr bool kOut = false;

// The provider over the real manager: no inspector factory attached, the traffic filter's items and
// allocators started as Gatrel's order list starts them, sub-handlers registered with the provider's
// GUID, and TCP vconns whose controls record what comes back.
class StreamProviderTest : public corbel_testing::CorbelWithQuillonTest {
 protected:
  void SetUp() override {
    CorbelWithQuillonTest::SetUp();
    // The provider's items are appended after the manager's own table, so auto-init runs them in
    // that listed order.
    std::vector<const char*> names = vconn_manager_testing::manager_table();
    for (const char* name : {"tcvp", "trdC", "trdM", "trdm", "trdc", "trch", "trci", "trcc", "trcs", "tcsi",
                             "gvFFTrafficTypes", "StreamTraffic", "gvFFTrafficProviders",
                             "TCPStreamProviderOnVConnData"}) {
      names.push_back(name);
    }
    table_ = mem_testing::registered_table(names);
    // A name that is not registered yields a shorter table, so this stops the test before any init
    // step runs.
    ASSERT_EQ(table_.size(), names.size());
    // The table's init step must run before Initialize_Vconn, which depends on the items started
    // here.
    ASSERT_EQ(process_auto_init_table(table_, AutoInitStepInit, nullptr, FALSE), STATUS_SUCCESS);
    ASSERT_EQ(Initialize_Vconn(), STATUS_SUCCESS);
    // Set only after both init steps succeed, so stop_manager never cleans up a manager that never
    // started.
    started_ = true;
  }
  // TearDown closes connections first, drains queued work, and stops the manager. It then
  // unregisters the handlers, checks that none still holds a stream, and only then runs the
  // table's cleanup step.
  void TearDown() override {
    // A cookie of 0 marks a connection that was never created or that the test already closed
    // itself.
    for (Connection& connection : connections_) {
      if (connection.cookie != 0) VconnCloseConnection(connection.cookie);
    }
    run_until_idle();
    stop_manager();
    handlers_.unregister_all();
    // Every stream a handler accepted must have been closed by the connection closes and the
    // unregistering above.
    for (const auto& handler : handlers_.made()) EXPECT_EQ(handler->open_streams(), 0u) << handler->name();
    process_auto_init_table(table_, AutoInitStepCleanup, nullptr, TRUE);
    CorbelWithQuillonTest::TearDown();
  }
  void stop_manager() {
    // Guarded by started_ so calling stop_manager twice cleans up only once.
    if (started_) Cleanup_Vconn();
    started_ = false;
  }

  ScriptedHandler& make(const std::string& name, ULONG64 order_key = kFFHandlerOrderKey) {
    return handlers_.make(name, order_key);
  }
  // Enabling registers the handler with the provider, so later connections offer it their streams.
  void enable(ScriptedHandler& handler) { ASSERT_EQ(handlers_.enable(handler), STATUS_SUCCESS); }

  // A connection of the transport: its recording control and the manager's cookie.
  struct Connection {
    // The manager is given this control's address, so each Connection owns its control through a
    // pointer whose target does not move.
    std::unique_ptr<RecordingControl> control = std::make_unique<RecordingControl>();
    // Tests that close a connection themselves reset this to 0 so TearDown does not close it
    // again.
    ULONG64 cookie = 0;
    // Stays STATUS_PENDING until VconnCreateConnection returns its status.
    NTSTATUS created = STATUS_PENDING;
  };

  // Creates one vconn and drains the work its creation schedules before returning; the reference
  // stays valid because deque growth at the back keeps existing elements in place.
  Connection& connect(UCHAR protocol = kIpProtocolTcp, ULONG direction = kVconnOutbound) {
    connections_.emplace_back();
    Connection& connection = connections_.back();
    // The local port is 40000 plus the count after emplacing: the first connection of a test gets
    // 40001 and the third gets 40003.
    const NetAddr local = ipv4(10, 0, 0, 1, static_cast<USHORT>(40000 + connections_.size()), protocol);
    const NetAddr remote = ipv4(10, 0, 0, 2, 443, protocol);
    const ConnClientInfo info = client(77);
    ULONG notify_status = 0;
    connection.created = VconnCreateConnection(protocol, &local, &remote, direction, 0, 0, &info, 0, 0,
                                               connection.control->control(), nullptr, &connection.cookie,
                                               &notify_status, nullptr);
    run_until_idle();
    return connection;
  }

  // Returns a borrowed pointer, or null when the manager reports no inspector, for example
  // STATUS_VCONN_NO_INSPECTOR.
  static VconnDataInspector* inspector_of(const Connection& connection) {
    VconnDataInspector* inspector = nullptr;
    if (!NT_SUCCESS(VconnGetConnectionDataInspector(connection.cookie, &inspector))) return nullptr;
    inspector->ops->release(inspector);  // the manager holds it while the connection is open
    return inspector;
  }

  // The transport's indication: the inspector's status; its result must be 2 whatever happens.
  static NTSTATUS feed(const Connection& connection, bool inbound, const std::string& bytes, ULONG flags = 0) {
    // Builds one packet, passes it to the inspector, and drops the test's reference to it right
    // after the call.
    VconnDataInspector* inspector = inspector_of(connection);
    EXPECT_NE(inspector, nullptr);
    if (inspector == nullptr) return STATUS_NOT_FOUND;
    VconnAppPacketData* packet = make_packet(inbound, bytes, flags);
    // Preset to a value the inspector must overwrite, so an inspector that never writes the result
    // fails the check below.
    ULONG result = 0xFF;
    NTSTATUS status = inspector->ops->inspect_data(inspector, packet, &result);
    packet->ops->release(packet);
    EXPECT_EQ(result, kVconnInspectAbsorb);
    return status;
  }

  std::vector<const AutoInitEntry*> table_;
  bool started_ = false;
  // Handlers made through this are registered under the provider's GUID.
  stream_testing::RegisteredHandlers handlers_{&kFFTCPStreamProviderOnVConnDataGuid};
  // A deque, because connect hands out references that must survive later connects.
  std::deque<Connection> connections_;
};

// With no handler registered the TCP vconn is still created, but the manager reports it has no
// inspector.
TEST_F(StreamProviderTest, WithoutAHandlerATcpVconnGetsNoInspector) {
  Connection& connection = connect();
  ASSERT_EQ(connection.created, STATUS_SUCCESS);
  VconnDataInspector* inspector = nullptr;
  EXPECT_EQ(VconnGetConnectionDataInspector(connection.cookie, &inspector), STATUS_VCONN_NO_INSPECTOR);
}

// Even with an enabled handler, a UDP vconn gets no inspector and its handler is never offered a
// stream.
TEST_F(StreamProviderTest, AUdpVconnGetsNoInspector) {
  ScriptedHandler& handler = make("handler");
  enable(handler);
  Connection& connection = connect(kIpProtocolUdp);
  ASSERT_EQ(connection.created, STATUS_SUCCESS);
  VconnDataInspector* inspector = nullptr;
  EXPECT_EQ(VconnGetConnectionDataInspector(connection.cookie, &inspector), STATUS_VCONN_NO_INSPECTOR);
  EXPECT_TRUE(handler.created().empty());
}

// The one handler is asked once, answers not interested, and so the connection gets no inspector.
TEST_F(StreamProviderTest, AStreamNoHandlerAcceptsGetsNoInspector) {
  ScriptedHandler& declining = make("declining");
  declining.answer_creates({STATUS_SUCCESS, kFFCreateNotInterested});
  enable(declining);
  Connection& connection = connect();
  ASSERT_EQ(connection.created, STATUS_SUCCESS);
  EXPECT_EQ(inspector_of(connection), nullptr);
  EXPECT_EQ(declining.created().size(), 1u);
}

// permit(10) followed by block: only the first 10 bytes return, as one inbound arrival flagged
// push, and the remaining 90 are held without a disconnect.
TEST_F(StreamProviderTest, APartialPermitGivesBackExactlyThoseBytesAsAPushedPacket) {
  ScriptedHandler& handler = make("handler");
  handler.data_next({permit(10), block()});
  enable(handler);
  Connection& connection = connect();
  ASSERT_EQ(feed(connection, kIn, std::string(10, 'p') + std::string(90, 'x')), STATUS_SUCCESS);
  EXPECT_EQ(connection.control->record().bytes(kIn), std::string(10, 'p'));
  ASSERT_EQ(connection.control->record().arrivals().size(), 1u);
  EXPECT_EQ(connection.control->record().arrivals()[0].flags, kVconnPacketInbound | kVconnPacketPush);
  EXPECT_EQ(connection.control->record().disconnects(), 0);
}

// After abandon the handler is called only once. Later outbound bytes arrive concatenated as
// "firstsecond", and the inbound disconnect still ends its side once, after "third".
TEST_F(StreamProviderTest, AfterAnAbandonLaterPacketsPassUnchangedWithoutTheHandler) {
  ScriptedHandler& handler = make("handler");
  handler.data_next({abandon()});
  enable(handler);
  Connection& connection = connect();
  ASSERT_EQ(feed(connection, kOut, "first"), STATUS_SUCCESS);
  ASSERT_EQ(feed(connection, kOut, "second"), STATUS_SUCCESS);
  ASSERT_EQ(feed(connection, kIn, "third", kVconnPacketDisconnect), STATUS_SUCCESS);
  EXPECT_EQ(handler.data_call_count(), 1u);
  EXPECT_EQ(connection.control->record().bytes(kOut), "firstsecond");
  EXPECT_TRUE(connection.control->record().ends_once_after(kIn, "third", kFFChunkDisconnect));
}

// The first feed returns the handler's own failure and disconnects with nothing injected. The next
// feed is refused with STATUS_UNSUCCESSFUL without reaching the handler.
TEST_F(StreamProviderTest, AHandlerFailureDisconnectsOnceAndInvalidatesTheStream) {
  ScriptedHandler& handler = make("handler");
  handler.data_next({fail(STATUS_FF_NOT_THIS_PROTOCOL)});
  enable(handler);
  Connection& connection = connect();
  EXPECT_EQ(feed(connection, kOut, "bad"), STATUS_FF_NOT_THIS_PROTOCOL);
  EXPECT_EQ(feed(connection, kOut, "later"), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(connection.control->record().disconnects(), 1);
  EXPECT_EQ(connection.control->record().bytes(kOut), "");
  EXPECT_EQ(handler.data_call_count(), 1u);
}

// An unscripted handler is used. The empty disconnect packet reaches it as a zero-size chunk
// flagged kFFChunkDisconnect and comes back as a second, empty inbound arrival after "data".
TEST_F(StreamProviderTest, AnEmptyFinReachesTheHandlerAndComesBackAfterThePermittedData) {
  ScriptedHandler& handler = make("handler");
  enable(handler);
  Connection& connection = connect();
  ASSERT_EQ(feed(connection, kIn, "data"), STATUS_SUCCESS);
  ASSERT_EQ(feed(connection, kIn, "", kVconnPacketDisconnect), STATUS_SUCCESS);
  const std::vector<DataCall> calls = handler.data_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].size, 0u);
  EXPECT_EQ(calls[1].flags, kFFChunkDisconnect);
  EXPECT_TRUE(connection.control->record().ends_once_after(kIn, "data", kFFChunkDisconnect));
  const std::vector<stream_testing::Arrival> arrivals = connection.control->record().arrivals();
  ASSERT_EQ(arrivals.size(), 2u);
  EXPECT_EQ(arrivals[1].flags, kVconnPacketInbound | kVconnPacketDisconnect);
  EXPECT_EQ(arrivals[1].size, 0u);
}

// A zero-length packet with no end flag is absorbed without a handler call.
TEST_F(StreamProviderTest, AnEmptyPacketWithoutAnEndIsNotShownToTheHandler) {
  ScriptedHandler& handler = make("handler");
  enable(handler);
  Connection& connection = connect();
  ASSERT_EQ(feed(connection, kIn, ""), STATUS_SUCCESS);
  EXPECT_EQ(handler.data_call_count(), 0u);
}

// The connection is created inbound, so the IsInbound parameter reads as 1.
TEST_F(StreamProviderTest, GetParamAnswersEachParameterAtItsExactSize) {
  ScriptedHandler& handler = make("handler");
  enable(handler);
  Connection& connection = connect(kIpProtocolTcp, kVconnInbound);
  ASSERT_EQ(handler.created().size(), 1u);
  FFStream* stream = handler.created()[0];
  UCHAR buffer[32] = {};
  struct Case {
    ULONG id;
    ULONG64 size;
    NTSTATUS status;
  };
  // A buffer smaller than the parameter is reported too small, and a larger one is reported as the
  // wrong size. An unknown id is an invalid parameter, and only the last case writes into buffer.
  for (const Case& c : {Case{kFFStreamParamLocalAddr, 20, STATUS_BUFFER_TOO_SMALL},
                        Case{kFFStreamParamLocalAddr, 22, STATUS_INVALID_BUFFER_SIZE},
                        Case{kFFStreamParamIsInbound, 0, STATUS_BUFFER_TOO_SMALL},
                        Case{kFFStreamParamClientInfo, 16, STATUS_BUFFER_TOO_SMALL},
                        Case{9, 1, STATUS_INVALID_PARAMETER}, Case{kFFStreamParamIsInbound, 1, STATUS_SUCCESS}}) {
    EXPECT_EQ(stream->ops->get_param(stream, c.id, c.size, buffer), c.status) << c.id << " " << c.size;
  }
  // Written by the final IsInbound case, since the earlier cases fail before writing.
  EXPECT_EQ(buffer[0], 1);
  NetAddr address = {};
  ASSERT_EQ(stream->ops->get_param(stream, kFFStreamParamRemoteAddr, sizeof(address), &address), STATUS_SUCCESS);
  EXPECT_EQ(USHORT{address.port}, 443);  // packed fields are read by value
  ASSERT_EQ(stream->ops->get_param(stream, kFFStreamParamLocalAddr, sizeof(address), &address), STATUS_SUCCESS);
  // 40001 because this is the test's first connection.
  EXPECT_EQ(USHORT{address.port}, 40001);
  ConnClientInfo info = {};
  ASSERT_EQ(stream->ops->get_param(stream, kFFStreamParamClientInfo, sizeof(info), &info), STATUS_SUCCESS);
  EXPECT_EQ(ULONG{info.process_id}, 77u);
  // Once the connection closed, the stream no longer reaches it.
  VconnCloseConnection(connection.cookie);
  run_until_idle();
  // The close of the transport reaches the handler exactly once for its single accepted stream.
  EXPECT_EQ(handler.closes_of(handler.accepted()[0]), 1);
}

namespace {

// A handler that reads the connection's parameters while its stream is created, as the gates do
// before they select a stream, and handles every stream.
NTSTATUS ReadingHandlerCreate(const FFStreamHandler*, FFStream* stream, ULONG, ULONG* action, ULONG64* context) {
  // The create callback returns the status of the parameter read, so a failing read would fail the
  // connection's creation.
  NetAddr remote = {};
  const NTSTATUS status = stream->ops->get_param(stream, kFFStreamParamRemoteAddr, sizeof(remote), &remote);
  *action = kFFCreateHandle;
  *context = 0;
  return status;
}
NTSTATUS ReadingHandlerClose(const FFStreamHandler*, FFStream*, ULONG64) { return STATUS_SUCCESS; }
// Permits each chunk whole, so data passes unchanged.
NTSTATUS ReadingHandlerData(const FFStreamHandler*, FFStream*, ULONG64, const FFDataChunk* chunk, ULONG* action,
                            ULONG64* bytes) {
  *action = kFFDataPermit;
  *bytes = chunk->size;
  return STATUS_SUCCESS;
}
// The callbacks are listed in the order create, close, data.
const FFStreamHandlerCallbacks kReadingHandlerCallbacks = {ReadingHandlerCreate, ReadingHandlerClose,
                                                           ReadingHandlerData};
// Registered directly rather than through handlers_, so the test itself must unregister it at its
// end.
const FFStreamHandler kReadingHandler = {"reading", &kFFStreamTrafficGuid, kFFHandlerOrderKey,
                                         &kReadingHandlerCallbacks};

}  // namespace

// The parameters read while the connection is being created borrow it: the connection stays open
// and listed, and closes once, when the transport closes it.
TEST_F(StreamProviderTest, ReadingParametersAtCreationLeavesTheConnectionOpen) {
  ASSERT_EQ(ff_traffic_handler_register(&kFFTCPStreamProviderOnVConnDataGuid, &kReadingHandler), STATUS_SUCCESS);
  Connection& connection = connect();
  EXPECT_EQ(connection.created, STATUS_SUCCESS);
  VconnObj* vconn = nullptr;
  // Takes a strong reference only to check the closed flag, and releases it at once.
  ASSERT_EQ(VconnGetConnectionStrongPtrByCookie(connection.cookie, &vconn), STATUS_SUCCESS);
  EXPECT_EQ(vconn->closed, 0);
  VconnRelease(&vconn);
  // The reading handler accepts the stream, so this connection has an inspector.
  EXPECT_NE(inspector_of(connection), nullptr);
  VconnCloseConnection(connection.cookie);
  // Cleared because the test closed the connection itself; TearDown skips cookies of 0.
  connection.cookie = 0;
  run_until_idle();
  ff_traffic_handler_unregister(&kFFTCPStreamProviderOnVConnDataGuid, &kReadingHandler);
}

// Creation: what the connection gets, and who is closed.
struct ProviderCreationCase {
  const char* name;
  friend void PrintTo(const ProviderCreationCase& c, std::ostream* out) { *out << c.name; }
  // The scripted answer of the second handler to its creation call.
  CreateAnswer second;  // the first handler accepts
  // The expected status of the whole connection's creation.
  NTSTATUS created;
  // The expected count of disconnects on the connection.
  int disconnects;
  // The expected count of closes the second handler sees.
  int second_closes;
};

class StreamProviderCreationTest : public StreamProviderTest,
                                   public testing::WithParamInterface<ProviderCreationCase> {};

// Whatever the second handler answers, the first handler's accepted stream is closed exactly once.
// When creation still succeeds, the connection is left without an inspector.
TEST_P(StreamProviderCreationTest, TheAnswerDecidesTheConnectionAndEarlierAcceptorsCloseOnce) {
  const ProviderCreationCase& c = GetParam();
  ScriptedHandler& first = make("first");
  ScriptedHandler& second = make("second");
  second.create_next(c.second);
  enable(first);
  enable(second);
  Connection& connection = connect();
  EXPECT_EQ(connection.created, c.created);
  EXPECT_EQ(connection.control->record().disconnects(), c.disconnects);
  ASSERT_EQ(first.accepted().size(), 1u);
  EXPECT_EQ(first.closes_of(first.accepted()[0]), 1);
  EXPECT_EQ(static_cast<int>(second.closes().size()), c.second_closes);
  if (NT_SUCCESS(c.created)) {
    EXPECT_EQ(inspector_of(connection), nullptr);
  }
}

// Disconnect: the connection is created, disconnected once, and the second stream is closed.
// Failure: the error becomes the connection's status, and the second handler, which accepted
// nothing, is not closed. InvalidAction and AbsorbingHandler: creation fails with
// STATUS_INVALID_PARAMETER or STATUS_NOT_SUPPORTED, and the second stream is still closed once.
INSTANTIATE_TEST_SUITE_P(
    Creation, StreamProviderCreationTest,
    testing::Values(
        ProviderCreationCase{"Disconnect", {STATUS_SUCCESS, kFFCreateDisconnect}, STATUS_SUCCESS, 1, 1},
        ProviderCreationCase{"Failure", {STATUS_INSUFFICIENT_RESOURCES, 0}, STATUS_INSUFFICIENT_RESOURCES, 0, 0},
        ProviderCreationCase{"InvalidAction", {STATUS_SUCCESS, kFFCreateDisconnectOnly}, STATUS_INVALID_PARAMETER, 0,
                             1},
        // A stream a handler would absorb from the start is refused, and fails the connection.
        ProviderCreationCase{"AbsorbingHandler", {STATUS_SUCCESS, kFFCreateHandleAbsorbing}, STATUS_NOT_SUPPORTED, 0,
                             1}),
    [](const testing::TestParamInfo<ProviderCreationCase>& case_info) { return std::string(case_info.param.name); });

// The decisions, as the peer sees them.
TEST_F(StreamProviderTest, AHalfCloseAfterAPartialMessageReachesThePeerBytesThenFin) {
  ScriptedHandler& handler = make("handler");
  handler.data_next({more_data(1000), more_data(1000)});
  enable(handler);
  Connection& connection = connect();
  ASSERT_EQ(feed(connection, kOut, "GET / HT"), STATUS_SUCCESS);
  EXPECT_EQ(connection.control->record().bytes(kOut), "");
  ASSERT_EQ(feed(connection, kOut, "", kVconnPacketDisconnect), STATUS_SUCCESS);
  EXPECT_TRUE(connection.control->record().ends_once_after(kOut, "GET / HT", kFFChunkDisconnect));
}

// permit(4) releases "head", and the next permit releases "body". The disconnect flag of the
// packet comes out once, after both pieces.
TEST_F(StreamProviderTest, APartialPermitOfAFinFlaggedPacketSendsTheFinLast) {
  ScriptedHandler& handler = make("handler");
  handler.data_next({permit(4), permit()});
  enable(handler);
  Connection& connection = connect();
  ASSERT_EQ(feed(connection, kIn, "headbody", kVconnPacketDisconnect), STATUS_SUCCESS);
  EXPECT_TRUE(connection.control->record().ends_once_after(kIn, "headbody", kFFChunkDisconnect));
}

// A wait one byte past kFFStreamBufferBound is treated as malformed data. The connection is
// disconnected once, later feeds are refused, and no bytes are injected.
TEST_F(StreamProviderTest, AWaitBeyondTheBoundDisconnectsOnce) {
  ScriptedHandler& handler = make("handler");
  handler.data_next({more_data(kFFStreamBufferBound + 1)});
  enable(handler);
  Connection& connection = connect();
  EXPECT_EQ(feed(connection, kIn, "x"), STATUS_FF_MALFORMED_DATA);
  EXPECT_EQ(feed(connection, kIn, "y"), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(connection.control->record().disconnects(), 1);
  EXPECT_EQ(connection.control->record().bytes(kIn), "");
}

// With injections queued, nothing reaches the record until flush. The three queued injections then
// replay in order, ending in the abort after "abcdef".
TEST_F(StreamProviderTest, QueuedInjectionsKeepTheirOrder) {
  ScriptedHandler& handler = make("handler");
  handler.data_next({permit(3), permit()});
  enable(handler);
  Connection& connection = connect();
  connection.control->queue_injections(true);
  ASSERT_EQ(feed(connection, kOut, "abcdef", kVconnPacketAbort), STATUS_SUCCESS);
  EXPECT_EQ(connection.control->queued(), 3u);
  EXPECT_EQ(connection.control->record().bytes(kOut), "");
  connection.control->flush();
  EXPECT_TRUE(connection.control->record().ends_once_after(kOut, "abcdef", kFFChunkAbort));
}

// ---- Transparency through the provider and the composite

class StreamProviderTransparencyTest : public StreamProviderTest, public testing::WithParamInterface<uint64_t> {};

// The seed picks 0 to 4 handlers, each answering every call with a random permit or wait up to
// 70000. It also picks whether injections are queued, and it generates the connection's events.
TEST_P(StreamProviderTransparencyTest, InjectedBytesEqualTheInputAndTheEndComesOnceLast) {
  std::mt19937_64 random(GetParam());
  const size_t count = random() % 5;
  for (size_t i = 0; i < count; ++i) {
    ScriptedHandler& handler = make("random" + std::to_string(i));
    handler.keep_data_calls(false);
    // The lambda captures the test's generator by reference, so each handler's answers consume the
    // same random stream as the event generation.
    handler.answer_data_with([&random](const DataCall& call) { return random_permit_or_wait(random, call, 70000); });
    enable(handler);
  }
  Connection& connection = connect();
  if (count == 0) {
    // No handler: no inspector, the transport passes the data itself.
    EXPECT_EQ(inspector_of(connection), nullptr);
    return;
  }
  connection.control->queue_injections(random() % 2 == 0);
  const RandomConnection input = random_connection(random, 200000);
  for (const StreamEvent& event : input.events) {
    // An abort end maps to the abort packet flag, any other nonzero end to the disconnect flag,
    // and 0 to no flag.
    const ULONG flags = event.end == kFFChunkAbort ? kVconnPacketAbort : event.end != 0 ? kVconnPacketDisconnect : 0;
    ASSERT_EQ(feed(connection, event.inbound, event.bytes, flags), STATUS_SUCCESS);
  }
  connection.control->flush();
  for (bool inbound : {kOut, kIn}) {
    // Index 0 is outbound and 1 is inbound, matching input.sent and input.ends.
    const int side = inbound ? 1 : 0;
    EXPECT_EQ(connection.control->record().bytes(inbound).size(), input.sent[side].size());
    EXPECT_TRUE(connection.control->record().ends_once_after(inbound, input.sent[side], input.ends[side]))
        << (inbound ? "inbound" : "outbound") << " through " << count << " sub-handlers";
  }
  EXPECT_EQ(connection.control->record().disconnects(), 0);
}

// Seeds 100 through 129 give 30 instantiations.
INSTANTIATE_TEST_SUITE_P(Seeds, StreamProviderTransparencyTest, testing::Range<uint64_t>(100, 130));

// ---- Both directions of one stream failing at once

class StreamProviderBothWaysTest : public StreamProviderTest {};

// Each run feeds one packet each way on two threads that start together; the handler fails every
// call, so both directions may fail, and the connection is still disconnected once.
TEST_F(StreamProviderBothWaysTest, BothDirectionsFailingAtOnceDisconnectOnce) {
  // The handler fails every data call, so whichever direction reaches it first disconnects the
  // connection.
  ScriptedHandler& handler = make("handler");
  handler.keep_data_calls(false);
  handler.answer_data(fail(STATUS_FF_NOT_THIS_PROTOCOL));
  enable(handler);
  for (int run = 0; run < 500; ++run) {
    Connection& connection = connect();
    ASSERT_NE(inspector_of(connection), nullptr);
    // A spin barrier: each thread counts itself in and waits for the other, so both feeds start
    // close together.
    std::atomic<int> ready{0};
    NTSTATUS statuses[2] = {STATUS_PENDING, STATUS_PENDING};
    auto side = [&](bool inbound) {
      return [&, inbound] {
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        statuses[inbound ? 1 : 0] = feed(connection, inbound, "data");
      };
    };
    {
      testing_support::BackgroundThread outbound(side(kOut));
      testing_support::BackgroundThread inbound(side(kIn));
    }
    EXPECT_EQ(connection.control->record().disconnects(), 1) << "run " << run;
    for (bool inbound : {kOut, kIn}) {
      EXPECT_EQ(connection.control->record().bytes(inbound), "") << "run " << run;
      // The handler's failure, or the refusal of a stream the other direction already invalidated.
      const NTSTATUS status = statuses[inbound ? 1 : 0];
      EXPECT_TRUE(status == STATUS_FF_NOT_THIS_PROTOCOL || status == STATUS_UNSUCCESSFUL)
          << "run " << run << ": " << status;
    }
    // The test closes each run's connection itself and drains, so the next run starts without it.
    VconnCloseConnection(connection.cookie);
    connection.cookie = 0;
    run_until_idle();
    // Stops at the first failing run instead of repeating the same failure up to 500 times.
    if (HasFailure()) return;
  }
}

// ---- Removal while connections on several processors carry data

class StreamProviderRemovalTest : public StreamProviderTest {};

struct Carrier {
  // Each thread gets one Carrier; a null inspector makes that thread the remover.
  VconnDataInspector* inspector;  // null: the remover
  const FFStreamHandler* leaving;
  // Shared across all threads: the total count of chunks fed, which the remover waits on.
  std::atomic<int>* progress;
  int index;
  // Every byte this carrier fed, in order, for comparing with what the record received.
  std::string sent;
  NTSTATUS status;
};

// The remover spins until 150 chunks have been fed in total, then unregisters the leaving handler
// mid-traffic. Each carrier feeds up to 250 inbound chunks, the last flagged disconnect, and stops
// at its first failing status.
VOID carry_or_remove(PVOID argument) {
  auto* carrier = static_cast<Carrier*>(argument);
  if (carrier->inspector == nullptr) {
    while (carrier->progress->load() < 150) std::this_thread::yield();
    ff_traffic_handler_unregister(&kFFTCPStreamProviderOnVConnDataGuid, carrier->leaving);
    carrier->status = STATUS_SUCCESS;
    return;
  }
  // Seeded by the carrier's index, so each connection's chunk sizes are fixed for a given index.
  std::mt19937_64 random(carrier->index);
  carrier->status = STATUS_SUCCESS;
  for (int chunk = 0; chunk < 250 && NT_SUCCESS(carrier->status); ++chunk) {
    // Each chunk is 1 to 1500 copies of one letter; for carrier 2, chunk 0 is all 'c' and chunk 1
    // all 'd'.
    const std::string bytes(1 + random() % 1500, static_cast<char>('a' + (chunk + carrier->index) % 26));
    carrier->sent += bytes;
    VconnAppPacketData* packet = make_packet(true, bytes, chunk == 249 ? kVconnPacketDisconnect : 0);
    ULONG result;
    carrier->status = carrier->inspector->ops->inspect_data(carrier->inspector, packet, &result);
    packet->ops->release(packet);
    ++*carrier->progress;
  }
}

// Six connections each carry 1 to 1500 bytes per chunk, and the leaving handler is unregistered
// partway through the traffic. Every carrier must still succeed and deliver its bytes with one end
// and no disconnect. Each stream of the leaving handler closes once, while the staying handler
// keeps all six open until TearDown.
TEST_F(StreamProviderRemovalTest, UnregisteringAHandlerWhileConnectionsCarryDataClosesEachStreamOnceAndLosesNoByte) {
  constexpr int kConnections = 6;
  ScriptedHandler& leaving = make("leaving");
  ScriptedHandler& staying = make("staying");
  std::mt19937_64 shared(7);
  std::mutex shared_mutex;
  leaving.keep_data_calls(false);
  staying.keep_data_calls(false);
  leaving.answer_data_with([&](const DataCall& call) {
    // The shared generator is used from several carrier threads, so each draw is serialised by
    // this mutex.
    std::lock_guard lock(shared_mutex);
    return random_permit_or_wait(shared, call, 70000);
  });
  enable(leaving);
  enable(staying);
  std::atomic<int> progress = 0;
  std::vector<Carrier> carriers;
  for (int i = 0; i < kConnections; ++i) {
    Connection& connection = connect();
    // The inspectors are borrowed; the connections stay open for the whole thread run.
    carriers.push_back({inspector_of(connection), nullptr, &progress, i, {}, STATUS_PENDING});
    ASSERT_NE(carriers.back().inspector, nullptr);
  }
  // The remover is pushed last, after all six carriers.
  carriers.push_back({nullptr, leaving.descriptor(), &progress, -1, {}, STATUS_PENDING});
  common_testing::run_system_threads(carry_or_remove, carriers);
  // The leaving handler is already unregistered, so handlers_ is told to forget it rather than
  // unregister it again in TearDown.
  handlers_.forget(leaving);
  for (int i = 0; i < kConnections; ++i) {
    EXPECT_EQ(carriers[i].status, STATUS_SUCCESS) << i;
    EXPECT_TRUE(connections_[i].control->record().ends_once_after(kIn, carriers[i].sent, kFFChunkDisconnect)) << i;
    EXPECT_EQ(connections_[i].control->record().disconnects(), 0) << i;
  }
  ASSERT_EQ(leaving.accepted().size(), static_cast<size_t>(kConnections));
  for (ULONG64 context : leaving.accepted()) EXPECT_EQ(leaving.closes_of(context), 1);
  // The staying handler's streams are only closed later, when TearDown closes the connections.
  EXPECT_EQ(staying.open_streams(), static_cast<size_t>(kConnections));
}

}  // namespace
