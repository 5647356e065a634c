// The incoming stream's pause and resume end to end, with Gatrel running: the peer's data goes
// through the stream-inspection callout to an inspector that absorbs it and gives it back, the
// bytes given back count until the receiving application takes them (the platform completes their
// lists), and the stream waits while too many of them are outstanding.

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>

#include "flow_layers_test_support.h"
#include "km/dispatcher.h"
#include "testing/kernel/background_thread.h"

namespace {

using flow_layers_testing::answer;
using flow_layers_testing::Established;
using flow_layers_testing::FlowLayersTest;
using flow_layers_testing::StreamEvent;
using wfp::control::CompletionMode;

// `size` bytes of the chunk `index`: each byte is the index.
std::vector<UINT8> chunk_bytes(size_t index, size_t size) {
  return std::vector<UINT8>(size, static_cast<UINT8>(index));
}

VOID wait_virtual_ms(LONGLONG milliseconds) {
  LARGE_INTEGER interval;
  interval.QuadPart = -milliseconds * 10000;
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// The receiving application takes the bytes when the test says: completions are held.
class IncomingPauseFlowTest : public FlowLayersTest {
 protected:
  Established start_absorbing() {
    start();
    wfp::control::set_completion_mode(CompletionMode::kHeld);
    Established e = establish_tcp();
    if (e.inspector != nullptr) e.inspector->answer_always(answer(kVconnInspectAbsorb));
    return e;
  }

  // The peer sends the chunk and the inspector gives back what it kept.
  static void pass_chunk(const Established& e, size_t index, size_t size) {
    const std::vector<UINT8> bytes = chunk_bytes(index, size);
    wfp::control::indicate_stream_bytes(e.flow, e.received, bytes);
    EXPECT_EQ(e.inspector->inject_kept(true), STATUS_SUCCESS);
  }
};

TEST_F(IncomingPauseFlowTest, OutstandingBytesPauseTheStreamUntilCompletionsDrainThem) {
  const Established e = start_absorbing();
  ASSERT_NE(e.inspector, nullptr);
  constexpr size_t kChunk = kIncomingPauseThreshold / 4;
  for (size_t i = 0; i < 4; ++i) pass_chunk(e, i, kChunk);
  ASSERT_EQ(queued(e.connection, kConnIncoming), static_cast<LONG>(kIncomingPauseThreshold));
  EXPECT_EQ(incoming_state(e.connection), INCOMING_STREAM_SWITCHING_TO_PAUSED);

  // The next incoming data waits; outgoing data is still inspected.
  pass_chunk(e, 4, 10);
  EXPECT_EQ(incoming_state(e.connection), INCOMING_STREAM_PAUSED);
  EXPECT_TRUE(e.log(e.received).deferred);
  EXPECT_NE(e.connection->continue_item, nullptr);
  flow_layers_testing::FlowLayersTest::send(e, e.sent, "out");
  EXPECT_EQ(flow_layers_testing::text_of(e.log(e.sent).absorbed), "out");
  EXPECT_EQ(e.inspector->inspected().size(), 5u) << "four chunks and the outgoing data";

  // Completions down to the resume threshold continue the stream once.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(wfp::control::release_held_completion(0));
  run_until_idle();
  EXPECT_EQ(incoming_state(e.connection), INCOMING_STREAM_PAUSED);
  ASSERT_TRUE(wfp::control::release_held_completion(0));
  EXPECT_EQ(queued(e.connection, kConnIncoming), static_cast<LONG>(kIncomingResumeThreshold));
  run_until_idle();
  EXPECT_EQ(events(e.log(e.received), StreamEvent::kContinued), 1u);
  EXPECT_EQ(incoming_state(e.connection), INCOMING_STREAM_ACTIVE);
  EXPECT_EQ(e.connection->continue_item, nullptr);
  EXPECT_FALSE(e.log(e.received).deferred);
  ASSERT_EQ(e.inspector->inspected().size(), 6u);
  EXPECT_EQ(e.inspector->inspected().back().bytes, chunk_bytes(4, 10)) << "the deferred data came again";

  ASSERT_EQ(e.inspector->inject_kept(true), STATUS_SUCCESS);
  wfp::control::release_held_completions();
  EXPECT_EQ(e.log(e.received).received.size(), kIncomingPauseThreshold + 10);
  EXPECT_EQ(queued(e.connection, kConnIncoming), 0);
  EXPECT_EQ(continue_items(), 0u);
}

TEST_F(IncomingPauseFlowTest, AContinueItemThatCannotBeAllocatedDropsTheConnection) {
  const Established e = start_absorbing();
  ASSERT_NE(e.inspector, nullptr);
  pass_chunk(e, 0, kIncomingPauseThreshold);
  ASSERT_EQ(incoming_state(e.connection), INCOMING_STREAM_SWITCHING_TO_PAUSED);
  km::control::fail_allocations(km::pool_tag("tbtw"), true);
  pass_chunk(e, 1, 10);
  km::control::fail_allocations(km::pool_tag("tbtw"), false);
  EXPECT_TRUE(e.log(e.received).dropped);
  EXPECT_EQ(e.connection->continue_item, nullptr);
  EXPECT_EQ(lines_with("AllocateThreadPoolWorkItemWithContext failed: "), 1u);
  EXPECT_EQ(lines_with("HvStreamInspectionCalloutClassify failed: "), 1u);
}

// The peer keeps at most kWindow chunks outstanding (sent and not given back yet), which the stream
// may classify together once it continues; the application takes one list every 3 ms, on its own
// thread, while the peer's classifications and the continues run on theirs. The incoming queue
// pauses the stream and never holds more than the pause threshold plus the chunks in flight.
TEST_F(IncomingPauseFlowTest, ASlowConsumerKeepsTheIncomingQueueBounded) {
  const Established e = start_absorbing();
  ASSERT_NE(e.inspector, nullptr);
  constexpr size_t kChunk = 0x11000;  // the threshold is no multiple of it
  constexpr size_t kChunks = 80;
  constexpr size_t kWindow = 4;
  std::atomic<bool> all_given{false};
  LONG highest = 0;
  {
    testing_support::BackgroundThread peer([&] {
      size_t given = 0;
      // What the inspector kept goes back; the bytes given back so far.
      auto given_back = [&] {
        size_t now = 0;
        EXPECT_EQ(e.inspector->inject_kept(true, std::nullopt, &now), STATUS_SUCCESS);
        given += now;
        return given;
      };
      for (size_t i = 0; i < kChunks; ++i) {
        const std::vector<UINT8> bytes = chunk_bytes(i, kChunk);
        wfp::control::indicate_stream_bytes(e.flow, e.received, bytes);
        while ((i + 1) * kChunk - given_back() >= kWindow * kChunk) wait_virtual_ms(1);
      }
      while (given_back() < kChunks * kChunk) wait_virtual_ms(1);
      all_given = true;
    });
    testing_support::BackgroundThread application([&] {
      // Only injections raise the count between two completions: reading it before each completion
      // sees its highest value.
      for (;;) {
        highest = std::max(highest, queued(e.connection, kConnIncoming));
        const bool done = all_given.load();
        if (!wfp::control::release_held_completion(0) && done) break;
        wait_virtual_ms(3);
      }
    });
  }

  EXPECT_GE(highest, static_cast<LONG>(kIncomingPauseThreshold)) << "the stream paused";
  EXPECT_LT(highest, static_cast<LONG>(kIncomingPauseThreshold + kWindow * kChunk));
  EXPECT_GE(events(e.log(e.received), StreamEvent::kContinued), 1u);
  const std::vector<UINT8> received = e.log(e.received).received;
  ASSERT_EQ(received.size(), kChunks * kChunk);
  for (size_t i = 0; i < kChunks; ++i) {
    ASSERT_EQ(received[i * kChunk], static_cast<UINT8>(i)) << "in order";
  }
  EXPECT_EQ(queued(e.connection, kConnIncoming), 0);
  EXPECT_EQ(incoming_state(e.connection), INCOMING_STREAM_ACTIVE);
  EXPECT_EQ(e.connection->continue_item, nullptr);
  EXPECT_FALSE(e.log(e.received).dropped);
}

}  // namespace
