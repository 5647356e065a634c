/*
 * Runs the detector on several processors at once from background threads pinned to one processor
 * each, while the main thread publishes configurations and calls the clean-up routine directly.
 * One test checks that racing creations of the same remote host yield a single object. Another
 * checks that every verdict succeeds and that switching detection off leaves no hosts and no
 * blocks. The last checks that one host's detector states count each port and each half-open
 * connection exactly once.
 */
#include <memory>
#include <thread>

#include "ids_port_scan.h"
#include "ids_syn_flood.h"
#include "ids_test_support.h"
#include "km/irql.h"
#include "testing/kernel/background_thread.h"

namespace {

using namespace ids_testing;

class IdsConcurrencyTest : public IdsTest {};

// Two packets of a new remote host on two processors make one host.
TEST_F(IdsConcurrencyTest, TwoProcessorsMakeOneHost) {
  publish(detection_on());
  IDSRemoteHost* hosts[2] = {};
  std::vector<std::unique_ptr<testing_support::BackgroundThread>> threads;
  for (int t = 0; t < 2; ++t) {
    threads.push_back(std::make_unique<testing_support::BackgroundThread>([&hosts, t] {
      // KAFFINITY{1} << t pins thread t to processor t, so the two creations run on processors 0
      // and 1.
      KeSetSystemAffinityThreadEx(KAFFINITY{1} << t);
      IDSHostKey key = {kNetAddrFamilyIPv4, {198, 51, 100, 7}};
      EXPECT_EQ(AutoCreateRemoteHostObject(&key, &hosts[t]), STATUS_SUCCESS);
    }));
  }
  for (auto& thread : threads) thread->join();
  // Both calls must hand back the same object; each call's reference is released separately below.
  EXPECT_EQ(hosts[0], hosts[1]);
  EXPECT_EQ(IDSHostCount(), 1);
  obj_release(hosts[0]);
  obj_release(hosts[1]);
}

// Packets of many hosts on four processors while updates switch detection and its actions, and
// the clean-up runs: every verdict is one of the configurations', and nothing leaks.
TEST_F(IdsConcurrencyTest, UpdatesDuringAnalysisOnSeveralProcessors) {
  script(kIdsEventPortScan, kIdsActionReport | kIdsActionBlockHost);
  publish(detection_on().host_block_duration_ms(0));
  constexpr int kThreads = 4;
  constexpr int kPackets = 300;
  std::atomic<int> running{kThreads};
  std::atomic<int> failures{0};
  std::vector<std::unique_ptr<testing_support::BackgroundThread>> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(std::make_unique<testing_support::BackgroundThread>([&, t] {
      KeSetSystemAffinityThreadEx(KAFFINITY{1} << t);
      for (int i = 0; i < kPackets; ++i) {
        // Thread t sends from 198.51.t.x with x cycling over 50 values, so each thread has 50
        // hosts of its own and revisits each six times in 300 packets.
        const Verdict verdict = analyze(ipv4(198, 51, static_cast<uint8_t>(t), static_cast<uint8_t>(i % 50), 1));
        if (verdict.status != STATUS_SUCCESS) ++failures;
      }
      --running;
    }));
  }
  // Rounds repeat until every thread has finished: round 0 is on with mask 0x0F, round 1 on with
  // 0x01, round 2 off, round 3 on with 0x01, round 4 on with 0x0F, and so on.
  for (int round = 0; running.load() != 0; ++round) {
    publish(round % 3 == 2
                ? detection_on().intrusion_detection_on(false)
                : detection_on().host_block_duration_ms(0).enabled_action_mask(round % 2 == 0 ? 0x0F : 0x01));
    // Called directly, in addition to the periodic action, so host removal and ageing race with
    // the analyses on every round.
    IDSCleanupAndUnblock(nullptr);
    IDSControl_UnblockHosts();
  }
  for (auto& thread : threads) thread->join();
  EXPECT_EQ(failures.load(), 0);
  // The final off update removes all hosts in the clean-up control's second pass, which is what
  // makes both counts zero.
  publish(detection_on().intrusion_detection_on(false));
  EXPECT_EQ(IDSHostCount(), 0);
  EXPECT_EQ(IDSBlockedHostsNow(), 0u);
}

// One host's packets on four processors: each sends to ports of its own and answers connections of
// its own while updates change the windows and the clean-up ages the states. Every port and every
// half-open connection is counted once.
TEST_F(IdsConcurrencyTest, OneHostsDetectorStatesOnSeveralProcessors) {
  // Thresholds of 100000 are far above the 800 ports and connections sent, so no detection fires
  // and the states only accumulate.
  const auto config = [](ULONG window_ms) {
    return detection_on()
        .detector_enable_bits(kIdsDetectPortScan | kIdsDetectSynFlood)
        .port_scan_window_ms(window_ms)
        .port_scan_threshold_ports(100000)
        .half_open_lifetime_ms(window_ms)
        .syn_flood_threshold_connections(100000);
  };
  publish(config(60000));
  constexpr int kThreads = 4;
  constexpr int kPackets = 200;
  std::atomic<int> running{kThreads};
  std::vector<std::unique_ptr<testing_support::BackgroundThread>> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(std::make_unique<testing_support::BackgroundThread>([&, t] {
      KeSetSystemAffinityThreadEx(KAFFINITY{1} << t);
      for (int i = 0; i < kPackets; ++i) {
        NetAddr local = kLocal;
        // Thread t uses ports 1000*(t+1) to 1000*(t+1)+199, so thread 0 has 1000 to 1199 and
        // thread 3 has 4000 to 4199, with no overlap.
        local.port = static_cast<USHORT>(1000 * (t + 1) + i);
        // SYN, then SYN+ACK, then on even i an ACK that completes the connection; odd i stays
        // half-open, 100 per thread and 400 in all.
        analyze(Probe{local, kRemote, kInbound, 0x02, nullptr});
        analyze(Probe{local, kRemote, 2, 0x12, nullptr});
        if (i % 2 == 0) analyze(Probe{local, kRemote, kInbound, 0x10, nullptr});
      }
      --running;
    }));
  }
  for (int round = 0; running.load() != 0; ++round) {
    publish(config(round % 2 == 0 ? 50000 : 60000));
    IDSCleanupAndUnblock(nullptr);
  }
  for (auto& thread : threads) thread->join();
  IDSRemoteHost* host = host_of(kRemote);
  ASSERT_NE(host, nullptr);
  const auto* ports = static_cast<PortScanState*>(host->states[kIdsEventPortScan].load());
  const auto* half_open = static_cast<SynFloodState*>(host->states[kIdsEventSynFlood].load());
  ASSERT_NE(ports, nullptr);
  ASSERT_NE(half_open, nullptr);
  // 4 threads times 200 distinct ports gives 800 ports, and half of the 800 connections, 400,
  // remain half-open.
  EXPECT_EQ(ports->all.count, static_cast<ULONG>(kThreads * kPackets));
  EXPECT_EQ(half_open->entries.count.load(), static_cast<ULONG>(kThreads * kPackets / 2));
  obj_release(host);
}

}  // namespace
