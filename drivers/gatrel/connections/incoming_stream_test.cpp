#include "connections/connection_test_support.h"

namespace {

using wfp::control::CompletionMode;
using wfp::control::StreamEvent;

class IncomingStreamTest : public connection_testing::ConnectionTest {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    wfp::control::set_completion_mode(CompletionMode::kHeld);
  }

  // Incoming data the peer sends, which the callout classifies (and defers while paused).
  static void peer_sends(UINT64 flow) {
    const UINT8 bytes[] = {'p', 'e', 'e', 'r'};
    wfp::control::indicate_stream_bytes(flow, FWP_DIRECTION_INBOUND, bytes);
  }

  // Continue items allocated now (from the pool, under the work items' tag).
  static uint64_t continue_items() { return km::control::pool_stats(km::pool_tag("tbtw")).live_blocks; }

  static size_t continues(UINT64 flow) {
    size_t found = 0;
    for (const wfp::control::StreamLogEntry& entry : wfp::control::stream_log(flow, FWP_DIRECTION_INBOUND).entries) {
      found += entry.event == StreamEvent::kContinued ? 1 : 0;
    }
    return found;
  }
};

TEST_F(IncomingStreamTest, OnlyTheIncomingQueueReachingTheThresholdPauses) {
  ConnObj* connection = new_connection();
  connect_flow(connection);
  ASSERT_EQ(inject(connection, kIncomingPauseThreshold, 0), STATUS_SUCCESS);
  EXPECT_EQ(incoming_state(connection), INCOMING_STREAM_ACTIVE) << "outgoing data never pauses";
  ASSERT_EQ(inject(connection, kIncomingPauseThreshold - 1, kVconnPacketInbound), STATUS_SUCCESS);
  EXPECT_EQ(incoming_state(connection), INCOMING_STREAM_ACTIVE);
  ASSERT_EQ(inject(connection, 1, kVconnPacketInbound), STATUS_SUCCESS);
  EXPECT_EQ(queued(connection, kConnIncoming), static_cast<LONG>(kIncomingPauseThreshold));
  EXPECT_EQ(incoming_state(connection), INCOMING_STREAM_SWITCHING_TO_PAUSED);
  EXPECT_EQ(count_lines("Switching incoming stream for connection"), 1u);
}

// The pause is only under way until the peer's next data: a queue drained before it simply goes
// back to ACTIVE, without a continue.
TEST_F(IncomingStreamTest, ADrainBeforeTheNextClassificationCancelsThePause) {
  ConnObj* connection = new_connection();
  const UINT64 flow = connect_flow(connection);
  ASSERT_EQ(inject(connection, kIncomingPauseThreshold, kVconnPacketInbound), STATUS_SUCCESS);
  ASSERT_EQ(incoming_state(connection), INCOMING_STREAM_SWITCHING_TO_PAUSED);
  wfp::control::release_held_completions();
  EXPECT_EQ(incoming_state(connection), INCOMING_STREAM_ACTIVE);
  EXPECT_EQ(count_lines("to ACTIVE state (Previous state: SWITCHING_TO_PAUSED)"), 1u);
  run_until_idle();
  EXPECT_EQ(continues(flow), 0u);
  peer_sends(flow);
  EXPECT_EQ(connection_testing::callout_state().deferred.load(), 0);
}

struct ResumeCase {
  const char* name;
  ULONG first;         // bytes of the first injection, completed first
  bool resumes_first;  // whether that completion alone resumes
};

// The stream resumes at the first completion that leaves at most resume_threshold bytes queued,
// with exactly one continue.
TEST_F(IncomingStreamTest, TheStreamResumesExactlyAtTheThreshold) {
  const ResumeCase cases[] = {
      {"leaves exactly the threshold", kIncomingPauseThreshold - kIncomingResumeThreshold, true},
      {"leaves one byte more", kIncomingPauseThreshold - kIncomingResumeThreshold - 1, false},
  };
  for (const ResumeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ConnObj* connection = new_connection();
    const UINT64 flow = connect_flow(connection);
    ASSERT_EQ(inject(connection, c.first, kVconnPacketInbound), STATUS_SUCCESS);
    ASSERT_EQ(inject(connection, kIncomingPauseThreshold - c.first, kVconnPacketInbound), STATUS_SUCCESS);
    peer_sends(flow);
    ASSERT_EQ(incoming_state(connection), INCOMING_STREAM_PAUSED);
    EXPECT_TRUE(wfp::control::stream_log(flow, FWP_DIRECTION_INBOUND).deferred);
    ASSERT_NE(connection->continue_item, nullptr);
    peer_sends(flow);  // held behind the first, unclassified

    ASSERT_TRUE(wfp::control::release_held_completion(0));
    run_until_idle();
    EXPECT_EQ(continues(flow), c.resumes_first ? 1u : 0u);
    wfp::control::release_held_completions();
    run_until_idle();
    EXPECT_EQ(continues(flow), 1u);
    EXPECT_EQ(incoming_state(connection), INCOMING_STREAM_ACTIVE);
    EXPECT_EQ(connection->continue_item, nullptr);
    const std::vector<UINT8> received = wfp::control::stream_log(flow, FWP_DIRECTION_INBOUND).received;
    EXPECT_EQ(received.size(), kIncomingPauseThreshold + 8u) << "injected, then the peer's bytes";
    EXPECT_EQ(count_lines("[SW] Completed switching incoming stream for connection"), 1u);
    clear_debug_lines();
  }
  EXPECT_EQ(continue_items(), 0u) << "each continue item went with its run";
}

// The platform may hand a chain's lists back in any order; whichever completion drains the queue
// resumes the stream, the chain's last or not.
TEST_F(IncomingStreamTest, CompletionsOutOfOrderStillResume) {
  WFPSettings.UseWFPStreamBufferedInspectionCode = 1;
  ConnObj* connection = new_connection();
  const UINT64 flow = connect_flow(connection);
  ASSERT_EQ(inject(connection, kIncomingPauseThreshold - kIncomingResumeThreshold, kVconnPacketInbound),
            STATUS_SUCCESS);
  ASSERT_EQ(inject(connection, kIncomingResumeThreshold, kVconnPacketInbound), STATUS_SUCCESS);
  ASSERT_EQ(WFPExecuteDeferredInjects(connection), STATUS_SUCCESS);
  ASSERT_EQ(wfp::control::stream_injections().size(), 1u);
  ASSERT_EQ(wfp::control::stream_injections()[0].list_count, 2u);
  peer_sends(flow);
  ASSERT_EQ(incoming_state(connection), INCOMING_STREAM_PAUSED);

  ASSERT_TRUE(wfp::control::release_held_completion(1));  // the chain's last
  EXPECT_EQ(queued(connection, kConnIncoming), static_cast<LONG>(kIncomingPauseThreshold - kIncomingResumeThreshold));
  EXPECT_EQ(incoming_state(connection), INCOMING_STREAM_PAUSED);
  ASSERT_TRUE(wfp::control::release_held_completion(0));
  EXPECT_NE(incoming_state(connection), INCOMING_STREAM_PAUSED);
  run_until_idle();
  EXPECT_EQ(continues(flow), 1u);
  EXPECT_EQ(incoming_state(connection), INCOMING_STREAM_ACTIVE);
}

// A continue item never scheduled goes with its object; one scheduled holds the object until it
// has run.
TEST_F(IncomingStreamTest, TheContinueItemNeverOutlivesItsUse) {
  ConnObj* idle = new_connection();
  const UINT64 idle_flow = connect_flow(idle);
  ASSERT_EQ(inject(idle, kIncomingPauseThreshold, kVconnPacketInbound), STATUS_SUCCESS);
  peer_sends(idle_flow);
  ASSERT_NE(idle->continue_item, nullptr);
  forget(idle);
  obj_release(idle);
  EXPECT_EQ(continue_items(), 0u);
  EXPECT_EQ(live_objects("tWco"), 0);
  wfp::control::release_held_completions();
  EXPECT_EQ(count_lines("Scheduling stream continue workitem"), 0u);

  ConnObj* resumed = new_connection();
  const UINT64 flow = connect_flow(resumed);
  ASSERT_EQ(inject(resumed, kIncomingPauseThreshold, kVconnPacketInbound), STATUS_SUCCESS);
  peer_sends(flow);
  // The object's lock keeps the item from running meanwhile.
  recursive_spinlock_acquire(&resumed->lock);
  wfp::control::release_held_completions();
  EXPECT_EQ(count_lines("Scheduled stream continue workitem"), 1u);
  forget(resumed);
  obj_release(resumed);
  EXPECT_EQ(live_objects("tWco"), 1) << "the scheduled item holds it";
  recursive_spinlock_release(&resumed->lock);
  run_until_idle();
  EXPECT_EQ(continues(flow), 1u);
  EXPECT_EQ(live_objects("tWco"), 0);
  EXPECT_EQ(continue_items(), 0u);
}

}  // namespace
