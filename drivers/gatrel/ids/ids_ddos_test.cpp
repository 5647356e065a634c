/*
 * Tests of the DDoS detector through the whole analyzer. The fixture registers the machine's
 * address and its subnet's broadcast address, publishes a configuration with DDoS alone at a
 * threshold of 10 hosts, and sends one-packet probes from numbered remote hosts, counting drops.
 * The tests cover a host counting once, the crossing of the threshold and the clean-up that resets
 * it, the event's data and the report flags that hide its addresses, destinations that flag
 * nobody, and removed hosts taking their flags back. A last test checks that the counter matches
 * the flags while the clean-up runs on another processor.
 */
#include "ids_ddos.h"

#include <memory>

#include "ids_test_support.h"
#include "records/local_addresses.h"
#include "testing/kernel/background_thread.h"

namespace {

using namespace ids_testing;

constexpr ULONG kDDoSThreshold = 10;
constexpr ULONG kDDoSReportAndDrop = kIdsActionReport | kIdsActionDrop;
constexpr LONG64 kDDoSCleanupMs = 11235;  // one clean-up period and a little

// The n-th remote host (n from 1).
NetAddr ddos_source(ULONG n, USHORT port = 40000) {
  return ipv4(198, 51, static_cast<uint8_t>(100 + n / 200), static_cast<uint8_t>(n % 200), port);
}

class IdsDDoSTest : public IdsTest {
 protected:
  // kLocal is the machine's address, with its subnet's broadcast address.
  void SetUp() override {
    IdsTest::SetUp();
    // The subnet's broadcast address is registered too, so the SubnetBroadcast case below can
    // check that packets to it count no host.
    const auto addresses = association_records::LocalAddressesBuilder().ipv4(0xC000020A, 0xC00002FF).build();
    ASSERT_EQ(AddrInfo_SetLocalAddresses(association_records::as_local_addresses(addresses)), STATUS_SUCCESS);
  }

  // DDoS alone, threshold 10 hosts, the action reports and drops.
  void publish_ddos(UCHAR report_flags = 0) {
    // DDoSDetect acts only while the flagged count is above the threshold, so ten hosts stay quiet
    // and the eleventh triggers.
    publish(detection_on()
                .detector_enable_bits(kIdsDetectDDoS)
                .ddos_threshold_hosts(kDDoSThreshold)
                .ddos_report_flags(report_flags)
                .ddos_actions(kDDoSReportAndDrop));
  }

  // True when the packet from `remote` to `local` was dropped.
  bool send(const NetAddr& remote, const NetAddr& local = kLocal, ULONG direction = kInbound) {
    // A packet counts as dropped when the analysis leaves its allowed field at 0.
    return analyze(Probe{local, remote, direction, 0x02, nullptr}).allowed == 0;
  }

  // Hosts first to first + count - 1 send one packet each; the number dropped.
  int send_from(ULONG first, ULONG count, const NetAddr& local = kLocal) {
    int dropped = 0;
    // Sends to hosts first through first + count - 1, each from the default port.
    for (ULONG n = first; n < first + count; ++n) dropped += send(ddos_source(n), local) ? 1 : 0;
    return dropped;
  }
};

TEST_F(IdsDDoSTest, TheHostPastTheThresholdActsForEveryFlaggedHostUntilTheCleanUp) {
  publish_ddos();
  // Ten hosts make a count of 10, which is not above the threshold of 10, so nothing is dropped.
  EXPECT_EQ(send_from(1, kDDoSThreshold), 0);
  EXPECT_EQ(send_from(1, kDDoSThreshold), 0) << "hosts count once";
  EXPECT_TRUE(reports(u"N_IPS_DDoS").empty());
  // Host 11 raises the count to 11, above 10: its own packet is already dropped.
  EXPECT_TRUE(send(ddos_source(11)));
  EXPECT_TRUE(send(ddos_source(1))) << "any flagged host";
  NetAddr foreign = kLocal;
  foreign.address[0] = 99;
  // flag_host returns early for an already flagged host without looking at the packet's
  // destination.
  EXPECT_TRUE(send(ddos_source(2), foreign)) << "a flagged host, whatever its packet's destination";
  // Host 12 is not counted, because its packet does not go to a machine address, so it gets action
  // 0.
  EXPECT_FALSE(send(ddos_source(12), foreign)) << "a host never flagged";
  EXPECT_EQ(gIDSFlaggedHosts.load(), 11);

  // Moving the clock past one clean-up period clears every flag and takes them back from the
  // counter.
  advance(platform::milliseconds(kDDoSCleanupMs));
  EXPECT_EQ(gIDSFlaggedHosts.load(), 0);
  EXPECT_EQ(send_from(1, kDDoSThreshold), 0) << "counted anew after the clean-up";
  EXPECT_TRUE(send(ddos_source(11)));
}

TEST_F(IdsDDoSTest, TheEventCarriesTheCountAndBothAddresses) {
  publish_ddos();
  send_from(1, kDDoSThreshold);
  EXPECT_TRUE(send(ddos_source(11)));
  const std::vector<Report> found = reports(u"N_IPS_DDoS");
  ASSERT_EQ(found.size(), 1u);
  ASSERT_EQ(found[0].binary.size(), sizeof(DDoSEventData));
  DDoSEventData data = {};
  std::memcpy(&data, found[0].binary.data(), sizeof data);
  EXPECT_EQ(data.kind, kIdsDetectDDoS);
  EXPECT_EQ(data.length, sizeof(DDoSEventData));
  // The count is read after host 11's own flag is set, so the event reports 11, not 10.
  EXPECT_EQ(data.flagged_hosts, kDDoSThreshold + 1);
  EXPECT_EQ(data.flags, 0);
  EXPECT_EQ(std::memcmp(&data.local, &kLocal, sizeof(NetAddr)), 0);
  const NetAddr remote = ddos_source(11);
  EXPECT_EQ(std::memcmp(&data.remote, &remote, sizeof(NetAddr)), 0);
  // The report's own remote address matches the event's, since the report flags are 0 and nothing
  // is hidden.
  EXPECT_EQ(std::memcmp(&found[0].remote, &remote, sizeof(NetAddr)), 0);
}

struct DDoSHidingCase {
  const char* name;
  UCHAR report_flags;
  bool addresses_shown;
  bool ports_shown;
};

class IdsDDoSHidingTest : public IdsDDoSTest, public ::testing::WithParamInterface<DDoSHidingCase> {};

TEST_P(IdsDDoSHidingTest, TheReportFlagsHideTheEventsAddresses) {
  const DDoSHidingCase& c = GetParam();
  publish_ddos(c.report_flags);
  send_from(1, kDDoSThreshold);
  EXPECT_TRUE(send(ddos_source(11)));
  const std::vector<Report> found = reports(u"N_IPS_DDoS");
  ASSERT_EQ(found.size(), 1u);
  const Report& report = found[0];
  const NetAddr remote = ddos_source(11);
  // Only the first four bytes are compared, as every address here is IPv4.
  EXPECT_EQ(std::memcmp(report.local.address, kLocal.address, 4) == 0, c.addresses_shown);
  EXPECT_EQ(std::memcmp(report.remote.address, remote.address, 4) == 0, c.addresses_shown);
  EXPECT_EQ(report.local.port == kLocal.port && report.remote.port == remote.port, c.ports_shown);
  EXPECT_EQ(report.remote.protocol == remote.protocol, c.ports_shown);
  ASSERT_EQ(report.binary.size(), sizeof(DDoSEventData));
  // The event's flags byte always keeps report_flags & 3, whatever the hiding mask is.
  EXPECT_EQ(report.binary[offsetof(DDoSEventData, flags)], c.report_flags & 3);
}

INSTANTIATE_TEST_SUITE_P(Cases, IdsDDoSHidingTest,
                         ::testing::Values(DDoSHidingCase{"Shown", 0, true, true},
                                           DDoSHidingCase{"WithoutAddresses", kDDoSReportNoAddresses, false, false},
                                           DDoSHidingCase{"WithoutPorts", kDDoSReportNoPorts, true, false},
                                           DDoSHidingCase{"AddressesFlagFirst", 3, false, false},
                                           DDoSHidingCase{"OtherBitsIgnored", 0xFC, true, true}),
                         [](const ::testing::TestParamInfo<DDoSHidingCase>& info) {
                           return std::string(info.param.name);
                         });

struct DDoSDestinationCase {
  const char* name;
  NetAddr local;
  ULONG direction;
};

class IdsDDoSDestinationTest : public IdsDDoSTest, public ::testing::WithParamInterface<DDoSDestinationCase> {};

TEST_P(IdsDDoSDestinationTest, PacketsNotForTheMachinesAddressesFlagNobody) {
  const DDoSDestinationCase& c = GetParam();
  publish_ddos();
  // Thirty hosts, three times the threshold, would trigger if any were counted; none is dropped.
  for (ULONG n = 1; n <= 3 * kDDoSThreshold; ++n) EXPECT_FALSE(send(ddos_source(n), c.local, c.direction));
  EXPECT_EQ(gIDSFlaggedHosts.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IdsDDoSDestinationTest,
    ::testing::Values(DDoSDestinationCase{"Broadcast", ipv4(255, 255, 255, 255, 80), kInbound},
                      DDoSDestinationCase{"SubnetBroadcast", ipv4(192, 0, 2, 255, 80), kInbound},
                      DDoSDestinationCase{"Multicast", ipv4(224, 0, 0, 251, 5353, 17), kInbound},
                      DDoSDestinationCase{"Foreign", ipv4(203, 0, 113, 5, 80), kInbound},
                      DDoSDestinationCase{"Loopback", ipv4(127, 0, 0, 1, 80), kInbound},
                      // The machine's own address, but not inbound on a connection the host opened.
                      DDoSDestinationCase{"Outbound", kLocal, 2},
                      DDoSDestinationCase{"ConnectionThisHostOpened", kLocal, 3}),
    [](const ::testing::TestParamInfo<DDoSDestinationCase>& info) { return std::string(info.param.name); });

// Turning intrusion detection off removes every host, and each flagged one is subtracted from the
// counter on its way out.
TEST_F(IdsDDoSTest, RemovedHostsTakeTheirFlagsBack) {
  publish_ddos();
  send_from(1, 3);
  EXPECT_EQ(gIDSFlaggedHosts.load(), 3);
  publish(detection_on().intrusion_detection_on(false));
  EXPECT_EQ(IDSHostCount(), 0);
  EXPECT_EQ(gIDSFlaggedHosts.load(), 0);
}

// ---- Several processors

class IdsDDoSConcurrencyTest : public IdsDDoSTest {};

// Hosts of their own on four processors, each sending twice, while the clean-up clears the flags:
// the counter always equals the flags set, so one last clean-up brings it to 0.
TEST_F(IdsDDoSConcurrencyTest, TheCounterFollowsTheFlagsOnSeveralProcessors) {
  // The threshold of 100000 is never crossed, so no packet is dropped; only the flagging and the
  // counter are under test.
  publish(
      detection_on().detector_enable_bits(kIdsDetectDDoS).ddos_threshold_hosts(100000).ddos_actions(kIdsActionDrop));
  constexpr ULONG kThreads = 4;
  constexpr ULONG kHosts = 60;
  std::atomic<ULONG> running{kThreads};
  std::vector<std::unique_ptr<testing_support::BackgroundThread>> threads;
  for (ULONG t = 0; t < kThreads; ++t) {
    threads.push_back(std::make_unique<testing_support::BackgroundThread>([&, t] {
      // Pins thread t to processor t, so the four senders run on four distinct processors.
      KeSetSystemAffinityThreadEx(KAFFINITY{1} << t);
      // Thread t owns hosts 1 + 60t to 60 + 60t. The second round can set flags again that a
      // clean-up cleared in between.
      for (ULONG round = 0; round < 2; ++round) send_from(1 + t * kHosts, kHosts);
      --running;
    }));
  }
  while (running.load() != 0) IDSCleanupAndUnblock(nullptr);
  for (auto& thread : threads) thread->join();
  LONG flagged = 0;
  for (ULONG n = 1; n <= kThreads * kHosts; ++n) {
    IDSRemoteHost* host = host_of(ddos_source(n));
    ASSERT_NE(host, nullptr);
    flagged += (host->flags.load() & kIdsHostDDoSSource) != 0 ? 1 : 0;
    obj_release(host);
  }
  // Whatever the interleaving, the counter must equal the number of flags left set.
  EXPECT_EQ(gIDSFlaggedHosts.load(), flagged);
  // One more clean-up clears the remaining flags and brings the counter to exactly 0.
  IDSCleanupAndUnblock(nullptr);
  EXPECT_EQ(gIDSFlaggedHosts.load(), 0);
}

}  // namespace
