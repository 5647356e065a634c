// The end of a stream: a FIN without data goes to the inspector as an empty packet flagged
// disconnect and its answer applies, so a FIN it absorbs reaches the receiver only after the bytes
// it kept, with its own end-of-stream marker; failures still let a FIN pass, and an RST passes
// without the inspector.

#include <string>

#include "flow_layers_test_support.h"

namespace {

using flow_layers_testing::answer;
using flow_layers_testing::Established;
using flow_layers_testing::FlowLayersTest;
using flow_layers_testing::StreamEvent;
using flow_layers_testing::text_of;

// The parameter picks the direction: true runs the stream the peer sends (e.received), false the
// one the local side sends (e.sent).
class AbsorbedFinTest : public FlowLayersTest, public ::testing::WithParamInterface<bool> {};

TEST_P(AbsorbedFinTest, ReachesTheReceiverAfterTheAbsorbedBytes) {
  const bool peer = GetParam();
  start();
  const Established e = establish_tcp();
  ASSERT_NE(e.inspector, nullptr);
  // Every answer absorbs, so both the "hello" packet and the FIN are kept by the inspector and
  // nothing reaches the receiver yet.
  e.inspector->answer_always(answer(kVconnInspectAbsorb));
  const FWP_DIRECTION direction = peer ? e.received : e.sent;

  send(e, direction, "hello");
  wfp::control::indicate_fin(e.flow, direction);
  wfp::control::StreamLog log = e.log(direction);
  EXPECT_TRUE(log.received.empty());
  EXPECT_FALSE(log.fin) << "the FIN waits with the bytes";
  const std::vector<vconn_testing::InspectedPacket> inspected = e.inspector->inspected();
  // Two inspections: the data, then the FIN as an empty packet whose flags are disconnect, plus
  // inbound only on the peer's direction.
  ASSERT_EQ(inspected.size(), 2u);
  EXPECT_TRUE(inspected[1].bytes.empty());
  EXPECT_EQ(inspected[1].flags, kVconnPacketDisconnect | (peer ? kVconnPacketInbound : 0));

  // The kept bytes go in before the end-of-stream marker, so the log's last two entries read
  // injected then FIN, with no bytes after the FIN.
  ASSERT_EQ(e.inspector->inject_kept(peer), STATUS_SUCCESS);
  ASSERT_EQ(e.inspector->inject_end_of_stream(peer), STATUS_SUCCESS);
  log = e.log(direction);
  EXPECT_EQ(text_of(log.received), "hello");
  EXPECT_TRUE(log.fin);
  EXPECT_EQ(log.bytes_after_fin, 0u);
  ASSERT_GE(log.entries.size(), 2u);
  EXPECT_EQ(log.entries[log.entries.size() - 2].event, StreamEvent::kInjected);
  EXPECT_EQ(log.entries.back().event, StreamEvent::kFin);
  EXPECT_FALSE(log.dropped);
}

INSTANTIATE_TEST_SUITE_P(Directions, AbsorbedFinTest, ::testing::Bool(),
                         [](const auto& param_info) { return std::string(param_info.param ? "received" : "sent"); });

// One case per inspector answer to a lone FIN; the connection is never dropped, and only a block
// keeps the FIN from the receiver.
struct FinAnswerCase {
  const char* name;
  vconn_testing::InspectAnswer answer;
  bool fin;      // reached the receiver
  bool dropped;  // the connection
};

class FinAnswerTest : public FlowLayersTest, public ::testing::WithParamInterface<FinAnswerCase> {};

TEST_P(FinAnswerTest, DecidesTheFin) {
  const FinAnswerCase& c = GetParam();
  start();
  const Established e = establish_tcp();
  // answer_next covers only the FIN's own inspection, the single one counted below, since no data
  // precedes it.
  e.inspector->answer_next(c.answer);
  wfp::control::indicate_fin(e.flow, e.received);
  const wfp::control::StreamLog log = e.log(e.received);
  EXPECT_EQ(log.fin, c.fin);
  EXPECT_EQ(log.dropped, c.dropped);
  EXPECT_EQ(e.inspector->inspected().size(), 1u);
}

// A failure status or a not-accepted answer still lets the FIN pass, as an accept does.
const FinAnswerCase kFinAnswerCases[] = {
    {"accepted", answer(kVconnInspectAccept), true, false},
    {"blocked", answer(kVconnInspectBlock), false, false},
    {"inspector failure", answer(kVconnInspectAccept, STATUS_INSUFFICIENT_RESOURCES), true, false},
    {"not accepted", answer(kVconnInspectNotAccepted), true, false},
};

INSTANTIATE_TEST_SUITE_P(Answers, FinAnswerTest, ::testing::ValuesIn(kFinAnswerCases),
                         [](const auto& param_info) { return ale_callouts_testing::case_name(param_info.param.name); });

using ResetTest = FlowLayersTest;

// A reset is handed on without inspection and without dropping the connection.
TEST_F(ResetTest, PassesWithoutTheInspector) {
  start();
  const Established e = establish_tcp();
  wfp::control::indicate_reset(e.flow, e.received);
  EXPECT_TRUE(e.log(e.received).reset);
  EXPECT_FALSE(e.log(e.received).dropped);
  EXPECT_TRUE(e.inspector->inspected().empty());
}

}  // namespace
