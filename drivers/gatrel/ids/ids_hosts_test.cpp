#include "ids_test_support.h"

namespace {

using namespace ids_testing;

class IdsHostsTest : public IdsTest {
 protected:
  static constexpr platform::Time kCleanupPeriod = platform::milliseconds(11234);
};

// A block of 60000 ms lasts at least its time and at most one clean-up period more; the unblock
// report carries the dropped packets and the reason.
TEST_F(IdsHostsTest, ABlockLastsItsTimeThenTheUnblockReportCarriesTheCountAndTheReason) {
  publish(detection_on().host_block_duration_ms(60000));
  script(kIdsEventPortScan, kIdsActionReport | kIdsActionBlockHost);
  ASSERT_TRUE(IDSCleanup_IsRunning());
  EXPECT_EQ(analyze().allowed, 0);
  for (int i = 0; i < 4; ++i) analyze();
  advance(platform::seconds(60) - platform::milliseconds(1));
  EXPECT_EQ(analyze().allowed, 0) << "still blocked before its time";
  EXPECT_TRUE(reports(u"NDIS_IPS_Block").empty());
  advance(kCleanupPeriod + platform::milliseconds(1));
  const std::vector<Report> unblocks = reports(u"NDIS_IPS_Block");
  ASSERT_EQ(unblocks.size(), 1u);
  ASSERT_EQ(unblocks[0].binary.size(), 12u);
  EXPECT_EQ(read_le64(unblocks[0].binary.data()), 5u);
  EXPECT_EQ(read_le32(unblocks[0].binary.data() + 8), kIdsDetectPortScan);
  EXPECT_EQ(unblocks[0].verdict, 1);
  EXPECT_EQ(std::memcmp(unblocks[0].remote.address, kRemote.address, 4), 0);
  EXPECT_EQ(unblocks[0].remote.family, kNetAddrFamilyIPv4);
  // Unblocked, the host meets its detectors again.
  script(kIdsEventPortScan, 0);
  EXPECT_EQ(analyze().allowed, 1);
  EXPECT_EQ(IDSBlockedHostsCounter(), 1) << "the counter counts blocks since the last reset";
}

TEST_F(IdsHostsTest, IdleHostsExpireAfterTheirLifetimeUnlessBlocked) {
  publish(detection_on().detector_enable_bits(kIdsDetectPortScan).port_scan_window_ms(1000));
  script(kIdsEventPortScan, 0);
  analyze();
  script(kIdsEventPortScan, kIdsActionBlockHost);
  analyze(ipv4(198, 51, 100, 8, 1));
  EXPECT_EQ(IDSHostCount(), 2);
  // Lifetime 30 s: the first clean-up after it removes the idle host, not the blocked one (blocked
  // for 60 s).
  advance(platform::seconds(30) + kCleanupPeriod);
  EXPECT_EQ(IDSHostCount(), 1);
}

struct LifetimeCase {
  const char* name;
  ULONG detectors;
  ULONG port_scan_window;
  ULONG dos_window;
  ULONG syn_lifetime;
  LONG64 seconds;
};

class IdsHostLifetimeTest : public IdsTest, public ::testing::WithParamInterface<LifetimeCase> {};

TEST_P(IdsHostLifetimeTest, FollowsTheLongestWindowOfTheDetectorsOn) {
  const LifetimeCase& c = GetParam();
  publish(detection_on()
              .detector_enable_bits(c.detectors)
              .port_scan_window_ms(c.port_scan_window)
              .dos_window_ms(c.dos_window)
              .half_open_lifetime_ms(c.syn_lifetime));
  EXPECT_EQ(IDSConfig_HostLifetime(), c.seconds * 10000000);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, IdsHostLifetimeTest,
    ::testing::Values(LifetimeCase{"NoDetector", 0, 90000, 90000, 90000, 30},
                      LifetimeCase{"ShortPortScanWindow", kIdsDetectPortScan, 20000, 0, 0, 30},
                      LifetimeCase{"LongPortScanWindow", kIdsDetectPortScan, 40000, 0, 0, 40},
                      LifetimeCase{"DoSWindow", kIdsDetectDoS, 0, 50000, 0, 50},
                      LifetimeCase{"ShortDoSWindow", kIdsDetectDoS, 0, 5000, 0, 30},
                      LifetimeCase{"SynLifetime", kIdsDetectSynFlood, 0, 0, 70000, 70},
                      LifetimeCase{"Longest", 0x23, 40000, 50000, 45000, 50}),
    [](const ::testing::TestParamInfo<LifetimeCase>& param_info) { return std::string(param_info.param.name); });

// More hosts than the cap: no host is made, the host detectors skip the packet, nothing fails.
TEST_F(IdsHostsTest, AtTheCapNoHostIsMadeAndTheHostDetectorsSkip) {
  publish(detection_on());
  script(kIdsEventPortScan, kIdsActionDrop);
  for (LONG i = 0; i < kIdsMaxHosts; ++i) {
    IDSHostKey key = {kNetAddrFamilyIPv6, {0x20, 0x01, 0x0d, 0xb8}};
    std::memcpy(key.address + 12, &i, sizeof i);
    IDSRemoteHost* host = nullptr;
    ASSERT_EQ(AutoCreateRemoteHostObject(&key, &host), STATUS_SUCCESS);
    obj_release(host);
  }
  EXPECT_EQ(IDSHostCount(), kIdsMaxHosts);
  const Verdict verdict = analyze();
  EXPECT_EQ(verdict.status, STATUS_SUCCESS);
  EXPECT_EQ(verdict.allowed, 1);
  EXPECT_EQ(ScriptedDetector::runs.load(), 0u);
  EXPECT_EQ(IDSHostCount(), kIdsMaxHosts);
  EXPECT_EQ(IDSHostCapSkips(), 1);
}

// The buckets: a key drawn at start spreads even addresses whose first bytes agree (a hash of the
// low bits of the first word would put them all into two buckets).
TEST_F(IdsHostsTest, ChosenAddressesSpreadOverTheBuckets) {
  publish(detection_on());
  for (ULONG i = 0; i < 512; ++i) {
    IDSHostKey key = {kNetAddrFamilyIPv4, {10, 0, 0, 0}};
    key.address[2] = static_cast<UCHAR>(i >> 8);
    key.address[3] = static_cast<UCHAR>(i);
    IDSRemoteHost* host = nullptr;
    ASSERT_EQ(AutoCreateRemoteHostObject(&key, &host), STATUS_SUCCESS);
    obj_release(host);
  }
  ULONG64 largest = 0;
  for (ULONG64 bucket = 0; bucket < gIDSHosts.bucket_count; ++bucket) {
    ULONG64 length = 0;
    for (LIST_ENTRY* e = gIDSHosts.buckets[bucket].Flink; e != &gIDSHosts.buckets[bucket]; e = e->Flink) ++length;
    largest = std::max(largest, length);
  }
  EXPECT_LE(largest, 12u);
}

TEST_F(IdsHostsTest, SwitchingDetectionOffEmptiesTheHostsAndZeroesTheCounter) {
  publish(detection_on());
  script(kIdsEventPortScan, kIdsActionBlockHost);
  analyze();
  analyze(ipv4(198, 51, 100, 8, 1));
  EXPECT_EQ(IDSBlockedHostsCounter(), 2);
  publish(detection_on().intrusion_detection_on(false));
  EXPECT_EQ(IDSHostCount(), 0);
  EXPECT_EQ(IDSBlockedHostsCounter(), 0);
  EXPECT_EQ(IDSBlockedHostsNow(), 0u);
  EXPECT_FALSE(IDSCleanup_IsRunning());
}

// Request 0 before and after request 1: the list is emptied and the counter reset, also for a host
// blocked at this very instant.
TEST_F(IdsHostsTest, TheControlComponentsStatusAndUnblockAll) {
  publish(detection_on().detector_enable_bits(0x21));
  script(kIdsEventPortScan, kIdsActionBlockHost);
  analyze();
  analyze(ipv4(198, 51, 100, 8, 1));
  UCHAR status[kIdsStatusSize];
  IDSControl_GetStatus(status);
  EXPECT_EQ(status[0], 1);
  EXPECT_EQ(status[1], 3);
  EXPECT_EQ(read_le32(status + 2), 0x21u);
  EXPECT_EQ(read_le64(status + 6), 2u);
  EXPECT_EQ(read_le64(status + 14), 2u);
  IDSControl_UnblockHosts();
  IDSControl_GetStatus(status);
  EXPECT_EQ(read_le64(status + 6), 0u);
  EXPECT_EQ(read_le64(status + 14), 0u);
  EXPECT_EQ(reports(u"NDIS_IPS_Block").size(), 2u);
  publish(detection_on().intrusion_detection_on(false));
  IDSControl_GetStatus(status);
  EXPECT_EQ(status[1], 1);
}

}  // namespace
