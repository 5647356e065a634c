// The stream-inspection callout with Gatrel running: the inspector's answers as stream answers, the
// packet it is given, the drops (failures, marked connections, a disconnection inside the
// inspection), the injections flushed before the answer, and the classifications that end early.

#include <cstring>
#include <string>

#include "flow_layers_test_support.h"
#include "km/control/mdl.h"
#include "ndis/control/shapes.h"
#include "testing/link_doubles/packet_factory.h"

namespace {

using flow_layers_testing::answer;
using flow_layers_testing::Direction;
using flow_layers_testing::Established;
using flow_layers_testing::FlowLayersTest;
using flow_layers_testing::InspectAnswer;
using flow_layers_testing::StreamEvent;
using flow_layers_testing::text_of;

// ---- The inspector's answer

struct ResultCase {
  const char* name;
  // What the inspector double answers for the next chunk: a result and, in the failure case, a
  // status.
  InspectAnswer answer;
  const char* received;  // by the peer
  const char* blocked;
  // Each of these three holds either the chunk's text or nothing, depending on where the chunk
  // went.
  const char* absorbed;
  // Set for the cases where the callout answers with FWP_ACTION_NONE and the connection is
  // dropped.
  bool dropped;
  FWP_ACTION_TYPE action;  // the callout's
  const char* lines[2];    // logged once each
};

class InspectionResultTest : public FlowLayersTest, public ::testing::WithParamInterface<ResultCase> {};

// Each case sends the 4-byte chunk "data" on the application's direction and checks the one
// classification it causes.
TEST_P(InspectionResultTest, BecomesTheStreamAnswer) {
  const ResultCase& c = GetParam();
  start();
  const Established e = establish_tcp();
  ASSERT_NE(e.inspector, nullptr);
  e.inspector->answer_next(c.answer);

  const wfp::control::StreamResult result = send(e, e.sent, "data");
  ASSERT_EQ(result.classifications.size(), 1u);
  const wfp::control::CalloutAnswer* callout = inspection_answer(result.classifications[0]);
  ASSERT_NE(callout, nullptr);
  EXPECT_EQ(callout->action, c.action);
  // The absorb flag is set only in the case whose bytes show up as absorbed.
  EXPECT_EQ((callout->flags & FWPS_CLASSIFY_OUT_FLAG_ABSORB) != 0, std::string(c.absorbed) == "data");

  const wfp::control::StreamLog log = e.log(e.sent);
  EXPECT_EQ(text_of(log.received), c.received);
  EXPECT_EQ(text_of(log.blocked), c.blocked);
  EXPECT_EQ(text_of(log.absorbed), c.absorbed);
  EXPECT_EQ(log.dropped, c.dropped);
  // The inspector sees the chunk in every case, the dropping ones included, since the drop follows
  // from its answer.
  ASSERT_EQ(e.inspector->inspected().size(), 1u);
  EXPECT_EQ(text_of(e.inspector->inspected()[0].bytes), "data");
  for (const char* line : c.lines) {
    if (line != nullptr) {
      EXPECT_EQ(lines_with(line), 1u) << line;
    }
  }
  // A block enforces the chunk's bytes; a permit leaves the count at 0, all of them.
  const char* leaving = c.dropped                       ? "StreamAction: 3 (bytes: 0)"
                        : c.action == FWP_ACTION_PERMIT ? "StreamAction: 0 (bytes: 0)"
                                                        : "StreamAction: 0 (bytes: 4)";
  EXPECT_EQ(lines_with(leaving), 1u) << leaving;
}

// Not-accepted and unknown results fall to ApplyResult's default, which keeps the drop
// SetDefaultAnswer chose up front, so these cases drop with a success status. On an inspector
// failure Inspect logs BLOCK and returns the status before any result is applied.
const ResultCase kResultCases[] = {
    {"accept",
     answer(kVconnInspectAccept),
     "data",
     "",
     "",
     false,
     FWP_ACTION_PERMIT,
     {"inspection result: [ACCEPT] (status: 0)", nullptr}},
    {"block",
     answer(kVconnInspectBlock),
     "",
     "data",
     "",
     false,
     FWP_ACTION_BLOCK,
     {"inspection result: [BLOCK] (status: 0)", nullptr}},
    {"absorb",
     answer(kVconnInspectAbsorb),
     "",
     "",
     "data",
     false,
     FWP_ACTION_BLOCK,
     {"inspection result: [ABSORB] (status: 0)", nullptr}},
    {"not accepted",
     answer(kVconnInspectNotAccepted),
     "",
     "",
     "",
     true,
     FWP_ACTION_NONE,
     {"inspection result: [NOT_ACCEPTED] (status: 0)", "Not supported inspection result (3)"}},
    {"unknown",
     answer(7),
     "",
     "",
     "",
     true,
     FWP_ACTION_NONE,
     {"inspection result: [?] (status: 0)", "Not supported inspection result (7)"}},
    {"inspector failure",
     answer(kVconnInspectAccept, STATUS_INSUFFICIENT_RESOURCES),
     "",
     "",
     "",
     true,
     FWP_ACTION_NONE,
     {"inspection result: [BLOCK] (status: 0xc000009a)", "HvStreamInspectionCalloutClassify failed: 0xC000009A"}},
};

INSTANTIATE_TEST_SUITE_P(Answers, InspectionResultTest, ::testing::ValuesIn(kResultCases),
                         [](const auto& param_info) { return ale_callouts_testing::case_name(param_info.param.name); });

// ---- The packet

struct PacketFlagsCase {
  const char* name;
  bool peer;            // the peer's data, else the application's
  UINT32 stream_flags;  // added to the indication's direction
  bool fin;             // an indication without data
  // The flags the inspector must find on its packet, as PacketFlagsFromStreamFlags gives them.
  ULONG packet_flags;
};

class InspectedPacketTest : public FlowLayersTest, public ::testing::WithParamInterface<PacketFlagsCase> {};

// A FIN without data is not an end flag that SetDefaultAnswer stops at, since only an abort is. So
// it reaches the inspector as an empty packet flagged disconnect.
TEST_P(InspectedPacketTest, CarriesTheStreamFlags) {
  const PacketFlagsCase& c = GetParam();
  start();
  const Established e = establish_tcp();
  ASSERT_NE(e.inspector, nullptr);
  const FWP_DIRECTION direction = c.peer ? e.received : e.sent;
  if (c.fin) {
    wfp::control::indicate_fin(e.flow, direction);
  } else {
    send(e, direction, "bytes", c.stream_flags);
  }
  const std::vector<vconn_testing::InspectedPacket> inspected = e.inspector->inspected();
  ASSERT_EQ(inspected.size(), 1u);
  EXPECT_EQ(inspected[0].flags, c.packet_flags);
  EXPECT_EQ(text_of(inspected[0].bytes), c.fin ? "" : "bytes");
}

// Only inbound, expedited and disconnect reach the packet. Push and no-delay are not carried in,
// though an injected packet's push does become one of them on the way out.
const PacketFlagsCase kPacketFlagsCases[] = {
    {"received", true, 0, false, kVconnPacketInbound},
    {"received expedited", true, FWPS_STREAM_FLAG_RECEIVE_EXPEDITED, false,
     kVconnPacketInbound | kVconnPacketExpedited},
    {"received with push", true, FWPS_STREAM_FLAG_RECEIVE_PUSH, false, kVconnPacketInbound},
    {"sent", false, 0, false, 0},
    {"sent expedited", false, FWPS_STREAM_FLAG_SEND_EXPEDITED, false, kVconnPacketExpedited},
    {"sent without delay", false, FWPS_STREAM_FLAG_SEND_NODELAY, false, 0},
    {"FIN received", true, 0, true, kVconnPacketInbound | kVconnPacketDisconnect},
    {"FIN sent", false, 0, true, kVconnPacketDisconnect},
};

INSTANTIATE_TEST_SUITE_P(Flags, InspectedPacketTest, ::testing::ValuesIn(kPacketFlagsCases),
                         [](const auto& param_info) { return ale_callouts_testing::case_name(param_info.param.name); });

using InspectionFailureTest = FlowLayersTest;

TEST_F(InspectionFailureTest, DataThatCannotBeCopiedDropsTheConnection) {
  start();
  const Established e = establish_tcp();
  // An unmapped buffer with failing mappings makes the copy come up short of dataLength, so
  // MakePacket fails before the inspector is called.
  ndis::control::NetBufferShape unmapped = ndis::control::net_buffer("0123456789");
  unmapped.mapped = false;
  ndis::control::BuiltLists chain({{{unmapped}}});
  km::control::fail_mdl_mappings(true);
  wfp::control::indicate_stream(e.flow, e.sent, chain.first());
  // Mappings are turned back on so later steps are not affected.
  km::control::fail_mdl_mappings(false);
  EXPECT_TRUE(e.log(e.sent).dropped);
  EXPECT_TRUE(e.inspector->inspected().empty());
  EXPECT_EQ(lines_with("HvStreamInspectionCalloutClassify failed: 0xC0000001"), 1u);
}

// A packet whose block is a byte short of its capacity, its bytes all 0xEE; the test keeps a
// reference to look at it afterwards.
VconnAppPacketData* short_packet = nullptr;

// The whole capacity is filled with 0xEE before the length is shortened by one, so the block
// offers a byte less than the data. The extra reference keeps the packet alive after the callout
// releases its own.
NTSTATUS create_short_packet(ULONG64 capacity, UCHAR inbound, VconnAppPacketData** packet) {
  const NTSTATUS status = packet_factory_double::create_packet(capacity, inbound, packet);
  if (!NT_SUCCESS(status)) return status;
  short_packet = *packet;
  std::memset(short_packet->data, 0xEE, capacity);
  short_packet->ops->set_length(short_packet, capacity - 1);
  short_packet->ops->add_ref(short_packet);
  return STATUS_SUCCESS;
}

TEST_F(InspectionFailureTest, ABlockShorterThanTheDataIsRefusedBeforeAnythingIsCopied) {
  start();
  const Established e = establish_tcp();
  {
    // For this scope packets come from create_short_packet.
    const packet_factory_double::InPlace in_place(create_short_packet);
    send(e, e.sent, "data");
  }
  EXPECT_TRUE(e.log(e.sent).dropped);
  EXPECT_TRUE(e.inspector->inspected().empty());
  EXPECT_EQ(lines_with("HvStreamInspectionCalloutClassify failed: 0xC0000001"), 1u);
  ASSERT_NE(short_packet, nullptr);
  // For "data" the capacity is 4 and the block 3: MakePacket sees 3 available against 4 and
  // returns before copying, so all 4 bytes are still 0xEE.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(short_packet->data), 4), std::string(4, '\xEE'))
      << "the block and the byte after it untouched";
  short_packet->ops->release(short_packet);
  short_packet = nullptr;
}

// ---- Disconnections

class MarkedConnectionTest : public FlowLayersTest, public ::testing::WithParamInterface<bool> {};

TEST_P(MarkedConnectionTest, IsDroppedByItsNextClassification) {
  const bool peer = GetParam();
  start();
  const Established e = establish_tcp();
  // The mark is read right after the classification counts itself in inspections_in_progress, so
  // the next chunk in either direction is dropped without being inspected.
  ASSERT_EQ(WFPForceConnectionDisconnect(e.connection), STATUS_SUCCESS);
  send(e, peer ? e.received : e.sent, "late");
  EXPECT_TRUE(e.log(e.sent).dropped);
  EXPECT_TRUE(e.inspector->inspected().empty());
  EXPECT_EQ(lines_with(" is DISCONNECTED state (Action: DROP_CONNECTION)"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Directions, MarkedConnectionTest, ::testing::Bool(),
                         [](const auto& param_info) { return std::string(param_info.param ? "received" : "sent"); });

// A disconnection the inspector asks for while it inspects is carried out by that classification:
// no filter, whatever the answer, a FIN's too.
class DisconnectInsideInspectionTest : public FlowLayersTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DisconnectInsideInspectionTest, DropsThatClassificationWithoutAFilter) {
  const bool fin = GetParam();
  start();
  const Established e = establish_tcp();
  InspectAnswer disconnect = answer(kVconnInspectAccept);
  // The inspector marks the connection while it inspects. InspectConnection then finds the mark,
  // turns a success into STATUS_CONNECTION_DISCONNECTED and forces drops_on_failure, so even a
  // FIN, whose default is to pass, drops.
  disconnect.disconnect = true;
  e.inspector->answer_next(disconnect);
  if (fin) {
    wfp::control::indicate_fin(e.flow, e.received);
  } else {
    send(e, e.received, "data");
  }
  const wfp::control::StreamLog log = e.log(e.received);
  EXPECT_TRUE(log.dropped);
  // Neither the FIN nor the accepted bytes reach the peer.
  EXPECT_FALSE(log.fin);
  EXPECT_TRUE(log.received.empty());
  EXPECT_EQ(e.connection->disconnect_marked.load(), 1);
  // No filter is installed, since the mark came while this inspection was counted in progress.
  EXPECT_EQ(e.connection->disconnect_filter_id, 0u);
  EXPECT_EQ(lines_with("HvStreamInspectionCalloutClassify failed: 0xC000020D"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Indications, DisconnectInsideInspectionTest, ::testing::Bool(),
                         [](const auto& param_info) { return std::string(param_info.param ? "FIN" : "data"); });

// ---- Injections the inspector buffered

TEST_F(InspectionFailureTest, BufferedInjectionsGoOutBeforeTheAnswer) {
  // Buffered, the inspector's injection during InspectData waits on inject_list; Inspect flushes
  // it before applying the absorb, hence the order of the two entries.
  put_setting("UseWFPStreamBufferedInspectionCode", 1);
  start();
  const Established e = establish_tcp();
  InspectAnswer absorb = answer(kVconnInspectAbsorb);
  absorb.inject = vconn_testing::Injection{flow_layers_testing::bytes_of("DATA")};
  e.inspector->answer_next(absorb);
  send(e, e.sent, "data");

  const wfp::control::StreamLog log = e.log(e.sent);
  EXPECT_EQ(text_of(log.received), "DATA");
  ASSERT_EQ(log.entries.size(), 2u);
  EXPECT_EQ(log.entries[0].event, StreamEvent::kInjected);
  EXPECT_EQ(log.entries[1].event, StreamEvent::kAbsorbed);
  EXPECT_TRUE(IsObjListEmpty(e.connection->inject_list));
  EXPECT_EQ(wfp::control::stream_injections().size(), 1u);
}

// ---- Classifications that end early, and the default answers

struct EarlyCase {
  const char* name;
  bool io_packet;
  bool stream_data;
  UINT32 flags;
  SIZE_T length;
  FWPS_STREAM_ACTION_TYPE action;
  FWP_ACTION_TYPE action_type;
  const char* failure;  // the classification's failure line, or null
  bool looked_up;       // the connection was looked up
};

class EarlyEndTest : public FlowLayersTest, public ::testing::WithParamInterface<EarlyCase> {};

// Called the way the platform calls it, with a flow context no connection has.
TEST_P(EarlyEndTest, AnswersTheDefault) {
  const EarlyCase& c = GetParam();
  start();
  // The one-list chain gives the data a real offset when its length is nonzero; a zero length
  // keeps the chain null.
  ndis::control::BuiltLists chain = ndis::control::single_list("x");
  FWPS_STREAM_DATA0 data{};
  data.flags = c.flags;
  data.dataLength = c.length;
  if (c.length != 0) {
    data.netBufferListChain = chain.first();
    data.dataOffset = {chain.first(), chain.first()->FirstNetBuffer, chain.first()->FirstNetBuffer->MdlChain, 0, 0, 0};
  }
  FWPS_STREAM_CALLOUT_IO_PACKET0 io{};
  io.streamData = c.stream_data ? &data : nullptr;
  FWP_VALUE0 direction{};
  direction.type = FWP_UINT32;
  direction.uint32 = FWP_DIRECTION_INBOUND;
  FWPS_INCOMING_VALUE0 value{direction};
  FWPS_INCOMING_VALUES0 values{FWPS_LAYER_STREAM_V4, 1, &value};
  FWPS_INCOMING_METADATA_VALUES0 metadata{};
  FWPS_CLASSIFY_OUT0 out{};
  out.rights = FWPS_RIGHT_ACTION_WRITE;
  out.actionType = FWP_ACTION_CONTINUE;

  HvStreamInspectionCalloutClassify(&values, &metadata, c.io_packet ? &io : nullptr, nullptr, 0x7777, &out);

  if (c.io_packet) {
    EXPECT_EQ(io.streamAction, c.action);
  }
  EXPECT_EQ(out.actionType, c.action_type);
  EXPECT_EQ(lines_with("FindConnectionInConnectedListByCookie failed: 0xC0000225"), c.looked_up ? 1u : 0u);
  EXPECT_EQ(lines_with("HvStreamInspectionCalloutClassify failed"), c.failure != nullptr ? 1u : 0u);
  if (c.failure != nullptr) {
    EXPECT_EQ(lines_with(c.failure), 1u);
  }
}

constexpr UINT32 kIn = FWPS_STREAM_FLAG_RECEIVE;

// A RST without data returns early from SetDefaultAnswer with a permit and no lookup. A FIN
// without data keeps the permit after the failed lookup because it does not drop on failure. Data
// drops, and with no stream data or no io packet DropConnection sets only what exists.
const EarlyCase kEarlyCases[] = {
    {"FIN of no connection", true, true, kIn | FWPS_STREAM_FLAG_RECEIVE_DISCONNECT, 0, FWPS_STREAM_ACTION_NONE,
     FWP_ACTION_PERMIT, "HvStreamInspectionCalloutClassify failed: 0xC0000225", true},
    {"RST", true, true, kIn | FWPS_STREAM_FLAG_RECEIVE_ABORT, 0, FWPS_STREAM_ACTION_NONE, FWP_ACTION_PERMIT, nullptr,
     false},
    {"sent RST", true, true, FWPS_STREAM_FLAG_SEND | FWPS_STREAM_FLAG_SEND_ABORT, 0, FWPS_STREAM_ACTION_NONE,
     FWP_ACTION_PERMIT, nullptr, false},
    {"data of no connection", true, true, kIn, 1, FWPS_STREAM_ACTION_DROP_CONNECTION, FWP_ACTION_NONE,
     "HvStreamInspectionCalloutClassify failed: 0xC0000225", true},
    {"FIN with data of no connection", true, true, kIn | FWPS_STREAM_FLAG_RECEIVE_DISCONNECT, 1,
     FWPS_STREAM_ACTION_DROP_CONNECTION, FWP_ACTION_NONE, "HvStreamInspectionCalloutClassify failed: 0xC0000225", true},
    {"no stream data", true, false, 0, 0, FWPS_STREAM_ACTION_DROP_CONNECTION, FWP_ACTION_NONE,
     "HvStreamInspectionCalloutClassify failed: 0xC000000D", false},
    {"no io packet", false, false, 0, 0, FWPS_STREAM_ACTION_NONE, FWP_ACTION_NONE,
     "HvStreamInspectionCalloutClassify failed: 0xC000000D", false},
};

INSTANTIATE_TEST_SUITE_P(Defaults, EarlyEndTest, ::testing::ValuesIn(kEarlyCases),
                         [](const auto& param_info) { return ale_callouts_testing::case_name(param_info.param.name); });

// ---- The incoming stream about to pause

TEST_F(InspectionFailureTest, IncomingDataPausesTheStreamOutgoingDataIsStillInspected) {
  start();
  const Established e = establish_tcp();
  // DefersIncoming reads a state other than ACTIVE under the lock, so it is set under the lock
  // too.
  recursive_spinlock_acquire(&e.connection->lock);
  SetIncomingState(e.connection, INCOMING_STREAM_SWITCHING_TO_PAUSED);
  recursive_spinlock_release(&e.connection->lock);

  // The first incoming chunk moves the state to PAUSED, preallocates the continue item and defers
  // the data.
  send(e, e.received, "in");
  EXPECT_EQ(incoming_state(e.connection), INCOMING_STREAM_PAUSED);
  EXPECT_TRUE(e.log(e.received).deferred);
  ASSERT_NE(e.connection->continue_item, nullptr);
  // The classification ran on processor 0, which has a thread of the pool.
  EXPECT_EQ(e.connection->continue_item->affinity, ULONG64{1});
  EXPECT_EQ(lines_with("Allocated and initialized workitem "), 1u);

  // DefersIncoming applies only to chunks with the RECEIVE flag, so outgoing data is still
  // inspected and passes while incoming is paused.
  send(e, e.sent, "out");
  EXPECT_EQ(text_of(e.log(e.sent).received), "out");
  ASSERT_EQ(e.inspector->inspected().size(), 1u) << "only the outgoing data";
  EXPECT_EQ(text_of(e.inspector->inspected()[0].bytes), "out");
}

}  // namespace
