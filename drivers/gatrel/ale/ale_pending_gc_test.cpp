// Outbound packets whose re-authorization never came: daALEPendingGC (every 46 s from the module's
// start) re-injects or drops those 40 s on the re-authorization list.
#include "ale_test_support.h"

namespace {

using ale_testing::AlePendingTest;
using ale_testing::callouts;
using ale_testing::kEndpoint;
using ale_testing::kUdp;

using AleCollectorTest = AlePendingTest;

// A substring of the collector's warning, so counting it counts the packets the collector took.
constexpr const char* kFound = "with reauth timeout";

// Packets of connections whose re-authorization this module is never told of.
TEST_F(AleCollectorTest, APacketNeverReauthorizedIsTakenBetween40And86SecondsAfterItsCompletion) {
  callouts().skip = true;
  // The packets complete near 10 s. At the collector's 46 s run the threshold is 46 − 40 = 6 s and
  // tick 10 ≥ 6, so both stay. At 92 s the threshold is 52 s, so both go.
  advance(platform::seconds(10));
  ConnObj* allowed = new_connection(kConnAccessAllowed);
  ConnObj* refused = new_connection(kConnAccessRefused);
  ALEPendedPacket* kept = classify_for(allowed, connect_request(kUdp, datagram("kept")));
  ALEPendedPacket* dropped = classify_for(refused, connect_request(kUdp, datagram("dropped")));
  wait_authorized(kept);
  wait_authorized(dropped);
  EXPECT_EQ(callouts().seen().size(), 2u) << "re-authorized, unnoticed";

  // The collector's first run, 36 s after their completion, leaves them.
  advance(platform::seconds(50));
  EXPECT_EQ(count_lines(kFound), 0u);
  EXPECT_TRUE(injections().empty());

  // Its second, 82 s after, takes both.
  advance(platform::seconds(35));
  EXPECT_EQ(count_lines("Found ALE pending packet " + pointer_text(kept) + " with reauth timeout"), 1u);
  EXPECT_EQ(count_lines("Found ALE pending packet " + pointer_text(dropped) + " with reauth timeout"), 1u);
  // Completion type 3 is kReauthTimedOut, which the collector set by compare-exchange from
  // kReauthNone before re-injecting.
  EXPECT_EQ(count_lines("Reauthorization completed for packet " + pointer_text(kept) + " (completion type: 3)"), 1u);
  // Only the allowed owner's packet is injected; the refused owner's packet is dropped with the
  // inspection line checked below.
  ASSERT_EQ(injections().size(), 1u);
  EXPECT_EQ(count_lines("Pended packet injection skipped because of inspection result (packet=" +
                        pointer_text(dropped)),
            1u);
  ConnectionInfo info = allowed->info;
  // Once re-injected, the packet is off the re-authorization list, so the endpoint no longer
  // yields its owner.
  EXPECT_EQ(FindReauthorizedPacketOwner(kEndpoint, &info), nullptr);
  release_packet(kept);
  release_packet(dropped);
}

// 61 = 30 + 30 + 1: one run makes three passes of up to kPacketsPerPass under the lock and stops
// at a fourth that takes none, because each pass rescans a list that re-injection has shortened.
TEST_F(AleCollectorTest, OneRunTakesEveryTimedOutPacketThirtyAtATime) {
  callouts().skip = true;
  constexpr size_t kPackets = 61;
  ConnObj* connection = new_connection(kConnAccessAllowed);
  NET_BUFFER_LIST* data = datagram("query");
  std::vector<ALEPendedPacket*> packets;
  for (size_t i = 0; i < kPackets; ++i) packets.push_back(classify_for(connection, connect_request(kUdp, data)));
  for (ALEPendedPacket* packet : packets) wait_authorized(packet);

  advance(platform::seconds(47));
  EXPECT_EQ(count_lines(kFound), kPackets);
  EXPECT_EQ(injections().size(), kPackets);
  // No packet is taken by two passes and injected twice.
  EXPECT_EQ(count_lines("Pended packet already reinjected"), 0u);
  for (ALEPendedPacket* packet : packets) release_packet(packet);
}

TEST_F(AleCollectorTest, AForcedRunTakesEveryPacketWhateverItsAge) {
  callouts().skip = true;
  ConnObj* connection = new_connection(kConnAccessAllowed);
  ALEPendedPacket* packet = classify_for(connection, connect_request(kUdp, datagram("query")));
  wait_authorized(packet);
  // Right after completion, now is under 40 s, so the threshold is 0 and no tick lies below it; a
  // forced run skips this age test.
  CollectTimedOutPendedPackets(FALSE);
  EXPECT_EQ(count_lines(kFound), 0u);
  CollectTimedOutPendedPackets(TRUE);
  EXPECT_EQ(count_lines(kFound), 1u);
  // One injection, because the owner is allowed.
  EXPECT_EQ(injections().size(), 1u);
  release_packet(packet);
}

}  // namespace
