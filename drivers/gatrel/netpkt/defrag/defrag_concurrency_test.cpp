// One defragmentator fed on two threads at once while a third runs the expiry: every datagram is
// assembled exactly once with its bytes, and every fragment is released.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "defrag_test_support.h"
#include "km/status.h"
#include "testing/kernel/background_thread.h"

namespace {

using defrag_testing::Bytes;
using defrag_testing::DefragTest;
using defrag_testing::Family;
using defrag_testing::frame_of;
namespace fs = fragment_sets;

// Each datagram gets its own identification and seed, so the frames differ and the final count
// finds each one exactly once.
constexpr uint32_t kDatagrams = 40;

TEST_F(DefragTest, TwoThreadsFeedingOneDefragmentatorAssembleEveryDatagramOnce) {
  for (Family family : {Family::kIPv4, Family::kIPv6}) {
    SCOPED_TRACE(defrag_testing::family_name(family));
    assembled_.clear();
    std::vector<Bytes> datagrams;
    std::vector<LinearDataBufferPacket*> halves[2];
    for (uint32_t id = 1; id <= kDatagrams; ++id) {
      fs::Datagram facts;
      facts.identification = id;
      facts.seed = id;
      const Bytes datagram = family == Family::kIPv4 ? fs::ipv4_datagram(facts, 512) : fs::ipv6_datagram(facts, 512);
      const fs::FragmentSet set = family == Family::kIPv4 ? fs::ipv4_fragments(datagram, 128)
                                                          : fs::ipv6_fragments(datagram, 128, id);
      // Each thread gets every other fragment, so the two race into the same chains.
      for (size_t i = 0; i < set.size(); ++i) halves[i % 2].push_back(make_packet(frame_of(set[i], family)));
      datagrams.push_back(frame_of(datagram, family));
    }
    // A spin barrier: each of the three threads adds 1, and the feeders start only when the expiry
    // thread is also running.
    std::atomic<int> ready{0};
    std::atomic<bool> feeding{true};
    std::atomic<int> refused{0};
    auto feeder = [&](int half) {
      return [&, half] {
        ready.fetch_add(1);
        while (ready.load() < 3) {
        }
        for (LinearDataBufferPacket* packet : halves[half]) {
          const NTSTATUS status = family == Family::kIPv4 ? IPv4Defragmentator_InputFragment(ipv4_, packet, nullptr)
                                                          : IPv6Defragmentator_InputFragment(ipv6_, packet, nullptr);
          // Any refusal counts, whether from a limit, disagreeing bytes or a defragmentator that
          // no longer accepts fragments.
          if (!NT_SUCCESS(status)) refused.fetch_add(1);
          // Drops the feeder's own use; the fragment records took their own uses, and those are
          // checked as released at the end.
          ExternalPacketRelease(packet, 0, 0);
        }
      };
    };
    {
      testing_support::BackgroundThread expiry([&] {
        ready.fetch_add(1);
        while (feeding.load()) DefragExpireChains(defragmentator(family), FALSE);
      });
      {
        testing_support::BackgroundThread first(feeder(0));
        testing_support::BackgroundThread second(feeder(1));
      }
      // Cleared after the inner scope that holds the two feeder threads.
      feeding.store(false);
    }
    EXPECT_EQ(refused.load(), 0);
    ASSERT_EQ(assembled_.size(), kDatagrams);
    std::vector<Bytes> frames;
    for (const defrag_testing::Assembled& assembled : assembled_) frames.push_back(assembled.frame);
    for (const Bytes& datagram : datagrams) EXPECT_EQ(std::count(frames.begin(), frames.end(), datagram), 1);
    // No chain may be left over, for example from two threads racing to open the same key.
    EXPECT_EQ(defragmentator(family)->chain_count, 0u);
    // Every fragment record, from assembled chains included, must have given back its packet use.
    for (size_t i = 0; i < fragments_made(); ++i) ASSERT_TRUE(fragment(i).released) << i;
  }
}

}  // namespace
