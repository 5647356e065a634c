/*
 * Drives the port-scan detector through the analysis path. Each test publishes a configuration
 * that enables only this detector with a threshold of ten ports. It then sends packets from a
 * remote host to chosen local ports and checks whether each packet was dropped or reported, moving
 * the clock to step the time ring and to let the clean-up age the state. Helpers read the held
 * port count straight from the host's state. The last test calls PortSetAdd and
 * PortScanClearBuckets directly.
 */
#include "ids_port_scan.h"

#include "ids_test_support.h"

namespace {

using namespace ids_testing;

// The detector acts once a host holds more than this many distinct ports, so the eleventh distinct
// port is the first to act.
constexpr ULONG kThreshold = 10;

class IdsPortScanTest : public IdsTest {
 protected:
  // Port scan alone, threshold 10, the action drops the packet.
  void publish_port_scan(ULONG window_ms) {
    // Each call publishes a whole configuration, and the window reaches the detector through
    // PortScanOnConfig, which raises anything under 1 s to 1 s.
    publish(detection_on()
                .detector_enable_bits(kIdsDetectPortScan)
                .port_scan_window_ms(window_ms)
                .port_scan_threshold_ports(kThreshold)
                .port_scan_actions(kIdsActionDrop));
  }

  // True when the packet from `remote` to local port `port` was dropped.
  bool probe(USHORT port, ULONG direction = kInbound, const NetAddr& remote = kRemote) {
    NetAddr local = kLocal;
    local.port = port;
    // A packet counts as dropped when the analysis allows nothing.
    return analyze(Probe{local, remote, direction, 0x02, nullptr}).allowed == 0;
  }

  // The number of distinct ports in the window of the host's state (0 without a state).
  static ULONG ports_held(const NetAddr& remote = kRemote) {
    // The host is released below once its count has been read; without a host the count is 0.
    IDSRemoteHost* host = host_of(remote);
    if (host == nullptr) return 0;
    const auto* state = static_cast<PortScanState*>(host->states[kIdsEventPortScan].load());
    // This is the union's count, the number the detector compares with the threshold, read without
    // the state's lock.
    const ULONG count = state != nullptr ? state->all.count : 0;
    obj_release(host);
    return count;
  }
};

struct PacketsCase {
  const char* name;
  std::vector<USHORT> ports;  // sent in order; only the last may be dropped
  ULONG direction;
  USHORT remote_port;
  bool last_dropped;
};

class IdsPortScanPacketsTest : public IdsPortScanTest, public ::testing::WithParamInterface<PacketsCase> {};

TEST_P(IdsPortScanPacketsTest, OnlyTheDistinctLocalPortPastTheThresholdActs) {
  const PacketsCase& c = GetParam();
  publish_port_scan(8000);
  NetAddr remote = kRemote;
  remote.port = c.remote_port;
  // Every packet but the last must pass, whatever the case.
  for (size_t i = 0; i + 1 < c.ports.size(); ++i) {
    EXPECT_FALSE(probe(c.ports[i], c.direction, remote)) << "packet " << i << " to port " << c.ports[i];
  }
  EXPECT_EQ(probe(c.ports.back(), c.direction, remote), c.last_dropped);
}

std::vector<USHORT> ports_from(USHORT first, size_t count) {
  std::vector<USHORT> ports;
  for (size_t i = 0; i < count; ++i) ports.push_back(static_cast<USHORT>(first + i));
  return ports;
}

// The list is appended to itself times − 1 more times, so three rounds of ten ports give thirty
// packets over only ten distinct ports, never past the threshold.
std::vector<USHORT> repeated(std::vector<USHORT> ports, size_t times) {
  const std::vector<USHORT> once = ports;
  for (size_t i = 1; i < times; ++i) ports.insert(ports.end(), once.begin(), once.end());
  return ports;
}

// The first page cases cover bases 0, 0x1F00 and 0xFF00 with ports on either side of page edges
// (255/256, 7935/7936). 443 is the eleventh distinct port there, while a repeated 8080 leaves ten.
// Directions 0, 2 and 3 and a remote port of 0 are expected never to act.
INSTANTIATE_TEST_SUITE_P(
    Cases, IdsPortScanPacketsTest,
    ::testing::Values(PacketsCase{"EleventhDistinctPort", ports_from(1000, 11), kInbound, 40000, true},
                      PacketsCase{"TenPortsRepeated", repeated(ports_from(1000, 10), 3), kInbound, 40000, false},
                      // Pages of bases 0, 0x1F00 and 0xFF00, and the edges of pages.
                      PacketsCase{"PortsOnFirstMiddleAndLastPages",
                                  {80, 8080, 65535, 0, 255, 256, 7935, 7936, 65280, 65534, 443},
                                  kInbound,
                                  40000,
                                  true},
                      PacketsCase{"SamePortOnAnotherPage",
                                  {80, 8080, 65535, 0, 255, 256, 7935, 7936, 65280, 65534, 8080},
                                  kInbound,
                                  40000,
                                  false},
                      PacketsCase{"Outbound", ports_from(1000, 11), 2, 40000, false},
                      PacketsCase{"ConnectionThisHostOpened", ports_from(1000, 11), 0, 40000, false},
                      PacketsCase{"InboundOfConnectionThisHostOpened", ports_from(1000, 11), 3, 40000, false},
                      PacketsCase{"RemotePortZero", ports_from(1000, 11), kInbound, 0, false}),
    [](const ::testing::TestParamInfo<PacketsCase>& info) { return std::string(info.param.name); });

TEST_F(IdsPortScanTest, TheReportActionReportsTheScanAndThePacketPasses) {
  publish(detection_on()
              .detector_enable_bits(kIdsDetectPortScan)
              .port_scan_threshold_ports(kThreshold)
              .port_scan_actions(kIdsActionReport));
  for (USHORT port = 1; port <= kThreshold; ++port) EXPECT_FALSE(probe(port));
  // Ten ports reach the threshold without passing it, so there is no report yet.
  EXPECT_TRUE(reports(u"N_IPS_PortScan").empty());
  EXPECT_FALSE(probe(kThreshold + 1));
  const std::vector<Report> found = reports(u"N_IPS_PortScan");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].local.port, kThreshold + 1);
  EXPECT_EQ(std::memcmp(found[0].remote.address, kRemote.address, 4), 0);
  EXPECT_TRUE(found[0].binary.empty()) << "a port-scan event carries no data";
}

TEST_F(IdsPortScanTest, HostsAreCountedApart) {
  publish_port_scan(8000);
  for (USHORT port = 1; port <= kThreshold; ++port) EXPECT_FALSE(probe(port));
  // The other host's state counts only its own single port.
  EXPECT_FALSE(probe(11, kInbound, ipv4(198, 51, 100, 8, 40000))) << "another host's first port";
  EXPECT_TRUE(probe(11));
  // Past the threshold, each further new port acts while the earlier ones stay in the window.
  EXPECT_TRUE(probe(12)) << "the host stays past the threshold";
}

struct WindowCase {
  const char* name;
  ULONG window_ms;
  LONG64 later_ms;  // when the eleventh port comes
  bool dropped;
};

class IdsPortScanWindowTest : public IdsPortScanTest, public ::testing::WithParamInterface<WindowCase> {};

// Ten ports at once; the first bucket, holding them, is left behind once the ring has stepped
// through all eight buckets (seven eighths of a window after the window).
TEST_P(IdsPortScanWindowTest, PortsCountWithinTheWindow) {
  const WindowCase& c = GetParam();
  // Publishing 4000 ms first makes the case's window differ from the one published just before it.
  publish_port_scan(4000);
  publish_port_scan(c.window_ms);
  for (USHORT port = 1; port <= kThreshold; ++port) EXPECT_FALSE(probe(port));
  advance(platform::milliseconds(c.later_ms));
  EXPECT_EQ(probe(kThreshold + 1), c.dropped);
}

// With a 1000 ms window the ring steps every 125 ms, so the first bucket leaves at 1000 + 7 × 125
// = 1875 ms: 1874 ms still drops and 1875 ms passes. Windows of 500 ms and 0 become 1 s. A 2000 ms
// window leaves at 2000 + 7 × 250 = 3750 ms.
INSTANTIATE_TEST_SUITE_P(
    Windows, IdsPortScanWindowTest,
    ::testing::Values(WindowCase{"Within", 1000, 999, true}, WindowCase{"PastSevenEighthsMore", 1000, 1875, false},
                      WindowCase{"BeforeSevenEighthsMore", 1000, 1874, true},
                      WindowCase{"UnderOneSecondCountsAsOne", 500, 950, true},
                      WindowCase{"ZeroCountsAsOne", 0, 950, true}, WindowCase{"ZeroCountsAsOnePast", 0, 1875, false},
                      WindowCase{"TwoSeconds", 2000, 3700, true}, WindowCase{"TwoSecondsPast", 2000, 3750, false}),
    [](const ::testing::TestParamInfo<WindowCase>& info) { return std::string(info.param.name); });

// The buckets that stay after steps of the ring still count: a port a step, the oldest leaving.
TEST_F(IdsPortScanTest, TheRingDropsTheOldestStepAsItAdvances) {
  publish_port_scan(8000);
  for (USHORT port = 1; port <= kThreshold; ++port) EXPECT_FALSE(probe(port));  // the first window's bucket
  // An 8 s window steps every 1 s; 8 s on, the first bucket is still held, so port 100 makes
  // eleven.
  advance(platform::seconds(8));
  EXPECT_TRUE(probe(100)) << "in a bucket of its own, with the first window's still held";
  EXPECT_EQ(ports_held(), kThreshold + 1);
  // At 15 s, a window plus seven steps, the first bucket is cleared and only ports 100 and 101
  // remain.
  advance(platform::seconds(7));
  EXPECT_FALSE(probe(101)) << "the first window's ports have left";
  EXPECT_EQ(ports_held(), 2u);
}

struct AgeingCase {
  const char* name;
  ULONG window_ms;
  ULONG held;  // after the first clean-up
};

class IdsPortScanAgeingTest : public IdsPortScanTest, public ::testing::WithParamInterface<AgeingCase> {};

TEST_P(IdsPortScanAgeingTest, TheCleanUpEmptiesAHostSilentForTwoWindows) {
  const AgeingCase& c = GetParam();
  publish_port_scan(c.window_ms);
  // The probe results are not checked; only the held count matters here.
  for (USHORT port = 1; port <= kThreshold; ++port) probe(port);
  EXPECT_EQ(ports_held(), kThreshold);
  // 11.235 s reaches two 5 s windows (10 s) but not two 6 s windows (12 s), which decides whether
  // the ageing empties the state.
  advance(platform::milliseconds(11234) + platform::milliseconds(1));
  EXPECT_EQ(ports_held(), c.held);
}

INSTANTIATE_TEST_SUITE_P(Windows, IdsPortScanAgeingTest,
                         ::testing::Values(AgeingCase{"SilentForTwoWindows", 5000, 0},
                                           AgeingCase{"SilentUnderTwoWindows", 6000, kThreshold}),
                         [](const ::testing::TestParamInfo<AgeingCase>& info) { return std::string(info.param.name); });

TEST_F(IdsPortScanTest, APacketAfterTwoSilentWindowsFindsTheBucketsEmpty) {
  publish_port_scan(1000);
  for (USHORT port = 1; port <= kThreshold; ++port) probe(port);
  // Two 1 s windows step the ring past all eight buckets, so the eleventh port finds only itself.
  advance(platform::seconds(2));
  EXPECT_FALSE(probe(kThreshold + 1));
  EXPECT_EQ(ports_held(), 1u);
}

TEST_F(IdsPortScanTest, PortSetKeepsPagesSortedByBase) {
  PortSet set = {};
  // 8080 is added twice, giving five distinct ports; 8080 is 0x1F90, bit 144 of page 0x1F00.
  for (USHORT port : {65535, 8080, 80, 81, 8080, 0}) PortSetAdd(&set, port);
  EXPECT_EQ(set.count, 5u);
  std::vector<USHORT> bases;
  for (const PortPage* page = set.pages; page != nullptr; page = page->next) bases.push_back(page->base);
  EXPECT_EQ(bases, (std::vector<USHORT>{0, 0x1F00, 0xFF00}));
  // Port 80 is bit 0 of byte 10 and port 81 is bit 1.
  EXPECT_EQ(set.pages->map[10], 0x03) << "ports 80 and 81";
  EXPECT_EQ(set.pages->next->map[(8080 - 0x1F00) / 8], 1 << (8080 % 8));
  // 65535 is bit 255 of page 0xFF00: byte 31, mask 0x80.
  EXPECT_EQ(set.pages->next->next->map[31], 0x80);
  // Emptied through a state's buckets: a lone bucket cleared leaves an empty union.
  PortScanState state = {};
  // The set's pages now belong to bucket 0 and are freed by the clear below.
  state.buckets[0] = set;
  state.all = {};
  PortSetAdd(&state.all, 1);
  // Clearing one bucket from bucket 0 empties it and the union, then rebuilds the union from
  // buckets 1 to 7, which are all empty.
  PortScanClearBuckets(reinterpret_cast<PUCHAR>(&state.buckets[0]), 1, &state);
  EXPECT_EQ(state.buckets[0].pages, nullptr);
  EXPECT_EQ(state.all.count, 0u);
  EXPECT_EQ(state.all.pages, nullptr);
}

}  // namespace
