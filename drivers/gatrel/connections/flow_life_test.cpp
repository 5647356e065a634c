// A whole connection life through the flow layers, with Gatrel running: data accepted, absorbed and
// given back, a pause and its resume, an absorbed FIN, the flow's end; afterwards nothing of it is
// left: packets, injection contexts and their lists, continue items, flow contexts, the object.

#include <string>

#include "flow_layers_test_support.h"

namespace {

using flow_layers_testing::answer;
using flow_layers_testing::Established;
using flow_layers_testing::FlowLayersTest;
using wfp::control::CompletionMode;

// Blocks of an allocator that are allocated now: the registered fixed-size allocators by their
// lookaside counts, the others by the pool's.
struct Holdings {
  LONG objects;
  LONG injection_contexts;
  LONG packets;
  uint64_t packet_bytes;
  uint64_t work_items;
  uint64_t lists;
  bool operator==(const Holdings&) const = default;
};

Holdings holdings() {
  auto pool = [](const char* tag) { return km::control::pool_stats(connection_testing::tag_of(tag)).live_blocks; };
  return {connection_testing::live_objects("tWco"),
          connection_testing::live_objects("twic"),
          connection_testing::live_objects("tcvp"),
          pool("tcpd"),
          pool("tbtw"),
          pool("tWse")};
}

using FlowLifeTest = FlowLayersTest;

TEST_F(FlowLifeTest, LeavesNothingBehind) {
  start();
  wfp::control::set_completion_mode(CompletionMode::kHeld);
  const Holdings before = holdings();
  Established e = establish_tcp();
  ASSERT_NE(e.inspector, nullptr);

  send(e, e.sent, "request");
  e.inspector->answer_always(answer(kVconnInspectAbsorb));
  const std::vector<UINT8> big(kIncomingPauseThreshold, 'r');
  wfp::control::indicate_stream_bytes(e.flow, e.received, big);
  ASSERT_EQ(e.inspector->inject_kept(true), STATUS_SUCCESS);
  send(e, e.received, "tail");  // deferred: the stream pauses
  ASSERT_EQ(incoming_state(e.connection), INCOMING_STREAM_PAUSED);
  wfp::control::release_held_completions();
  run_until_idle();
  ASSERT_EQ(incoming_state(e.connection), INCOMING_STREAM_ACTIVE);
  wfp::control::indicate_fin(e.flow, e.received);
  ASSERT_EQ(e.inspector->inject_kept(true), STATUS_SUCCESS);
  ASSERT_EQ(e.inspector->inject_end_of_stream(true), STATUS_SUCCESS);
  wfp::control::release_held_completions();
  EXPECT_EQ(e.log(e.received).received.size(), kIncomingPauseThreshold + 4);
  EXPECT_TRUE(e.log(e.received).fin);
  EXPECT_EQ(flow_layers_testing::text_of(e.log(e.sent).received), "request");

  wfp::control::end_flow(e.flow);
  run_until_idle();
  EXPECT_EQ(lines_with("[DISCONNECTED] "), 1u);
  // The stream callout's deletion came first and took the connection out of the connected list.
  EXPECT_EQ(lines_with("HvStreamInspectionCalloutFlowDeletion failed: 0xC0000225"), 1u);
  EXPECT_EQ(lines_with("DisassociateConnectionFlowContext failed"), 0u);
  EXPECT_TRUE(wfp::control::engine_objects().flow_contexts.empty());
  EXPECT_EQ(wfp::control::stream_injections_in_flight(), 0u);
  release_connections();
  Holdings after = holdings();
  EXPECT_EQ(after, before);
}

}  // namespace
