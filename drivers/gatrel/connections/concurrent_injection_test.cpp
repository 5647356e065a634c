#include <atomic>
#include <vector>

#include "connections/connection_test_support.h"
#include "testing/kernel/background_thread.h"

namespace {

using ConcurrentInjectionTest = connection_testing::ConnectionTest;

// What one direction's inspector gives back: packet i holds the bytes i, i+1, i+2, i+3.
std::vector<UINT8> expected_stream(int packets) {
  std::vector<UINT8> bytes;
  for (int i = 0; i < packets; ++i) {
    for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<UINT8>(i + b));
  }
  return bytes;
}

// Both directions queue and flush at once, and a third thread flushes too: every packet goes out
// once, each direction in its order, and every byte is accounted back.
TEST_F(ConcurrentInjectionTest, FlushesAtOnceKeepEachDirectionInOrder) {
  WFPSettings.UseWFPStreamBufferedInspectionCode = 1;
  ConnObj* connection = new_connection();
  const UINT64 flow = connect_flow(connection);
  constexpr int kPackets = 200;
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  auto give_back = [&](ULONG flags) {
    for (int i = 0; i < kPackets; ++i) {
      if (!NT_SUCCESS(inject(connection, 4, flags, static_cast<UCHAR>(i)))) failures.fetch_add(1);
      if (!NT_SUCCESS(WFPExecuteDeferredInjects(connection))) failures.fetch_add(1);
    }
  };
  {
    testing_support::BackgroundThread incoming([&] { give_back(kVconnPacketInbound); });
    testing_support::BackgroundThread outgoing([&] { give_back(0); });
    testing_support::BackgroundThread flusher([&] {
      while (!done.load()) WFPExecuteDeferredInjects(connection);
    });
    incoming.join();
    outgoing.join();
    done = true;
  }
  EXPECT_EQ(WFPExecuteDeferredInjects(connection), STATUS_SUCCESS);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(wfp::control::stream_log(flow, FWP_DIRECTION_INBOUND).received, expected_stream(kPackets));
  EXPECT_EQ(wfp::control::stream_log(flow, FWP_DIRECTION_OUTBOUND).received, expected_stream(kPackets));
  EXPECT_EQ(queued(connection, kConnIncoming), 0);
  EXPECT_EQ(queued(connection, kConnOutgoing), 0);
  EXPECT_TRUE(IsObjListEmpty(connection->inject_list));
  EXPECT_EQ(live_objects("twic"), 0);
}

}  // namespace
