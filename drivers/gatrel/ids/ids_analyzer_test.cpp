/*
 * Tests of the packet analyzer, driven through the IdsTest fixture: each test publishes a
 * detection configuration, scripts a detector's action, analyzes packets and checks the verdict,
 * the host table, the block counters and the reports. A parameterised suite drives
 * IDSPacketIsForAdapter through fake packet operations and a swapped gExternalAdaptOps table; the
 * fakes reach their state through globals because they are captureless lambdas turned into
 * function pointers. The last test pairs a test process with a connection-helper double to check
 * which process a black-list report names.
 */
#include "ids_test_support.h"
#include "km/control/process.h"
#include "testing/kernel/process_fixtures.h"
#include "testing/vconn_helper/vconn_helper_double.h"

namespace {

using namespace ids_testing;

class IdsAnalyzerTest : public IdsTest {};

TEST_F(IdsAnalyzerTest, DetectionOffPermitsEveryPacketAndMakesNoHost) {
  publish(detection_on().intrusion_detection_on(false));
  script(kIdsEventPortScan, kIdsActionDrop | kIdsActionReport);
  // All four direction-word values are tried, so with detection off no path makes a host or runs
  // the scripted detector.
  for (ULONG direction : {kInbound, kOutbound, 2u, 3u}) {
    const Verdict verdict = analyze(kRemote, direction);
    EXPECT_EQ(verdict.status, STATUS_SUCCESS);
    EXPECT_EQ(verdict.allowed, 1);
  }
  EXPECT_EQ(IDSHostCount(), 0);
  EXPECT_EQ(ScriptedDetector::runs.load(), 0u);
}

TEST_F(IdsAnalyzerTest, HostDetectorsRunOnlyForConnectionsTheRemoteHostOpened) {
  publish(detection_on());
  script(kIdsEventPortScan, 0);
  // Direction words 1 and 2 make a host; 0 and 3 (this host opened the connection) do not, nor
  // does a remote address of family 0 or all zeros.
  EXPECT_EQ(analyze(kRemote, kOutbound).allowed, 1);
  EXPECT_EQ(analyze(kRemote, 3).allowed, 1);
  EXPECT_EQ(analyze(NetAddr{}, kInbound).allowed, 1);
  EXPECT_EQ(analyze(ipv4(0, 0, 0, 0, 80), kInbound).allowed, 1);
  EXPECT_EQ(IDSHostCount(), 0);
  // Direction 2 with the default remote address makes the first host, and the inbound packet from
  // another address makes the second.
  analyze(kRemote, 2);
  analyze(ipv4(198, 51, 100, 8, 1), kInbound);
  EXPECT_EQ(IDSHostCount(), 2);
  // The port-scan detector runs for inbound packets only.
  EXPECT_EQ(ScriptedDetector::runs.load(), 1u);
}

// Enabled actions 0x01 against a port-scan action 0x06: only the report is left.
TEST_F(IdsAnalyzerTest, AnActionOutsideTheEnabledMaskOnlyReports) {
  publish(detection_on().enabled_action_mask(kIdsActionReport));
  // Block-host and drop fall outside the enabled mask, so the packet passes, no host is blocked,
  // and the report's verdict is 1.
  script(kIdsEventPortScan, kIdsActionReport | kIdsActionBlockHost | kIdsActionDrop);
  EXPECT_EQ(analyze().allowed, 1);
  EXPECT_EQ(IDSBlockedHostsCounter(), 0);
  const std::vector<Report> found = reports(u"N_IPS_PortScan");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].verdict, 1);
  EXPECT_EQ(found[0].number, 1u);
}

TEST_F(IdsAnalyzerTest, ABlockedHostsPacketsAreDroppedAndCountedUntilTheBlockEnds) {
  publish(detection_on());
  script(kIdsEventPortScan, kIdsActionReport | kIdsActionBlockHost);
  // The first packet is dropped by the verdict of the block-host action; it is not counted in the
  // block's dropped counter.
  EXPECT_EQ(analyze().allowed, 0);
  EXPECT_EQ(IDSBlockedHostsCounter(), 1);
  ScriptedDetector::runs = 0;
  // One inbound packet and two with direction 2 all meet the block before any detector, so the
  // dropped counter reaches 3.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(analyze(kRemote, i == 0 ? kInbound : 2u).allowed, 0);
  EXPECT_EQ(ScriptedDetector::runs.load(), 0u) << "no detector runs for a blocked host";
  IDSRemoteHost* host = host_of(kRemote);
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(IDSHostBlockContext(host)->dropped.load(), 3);
  obj_release(host);
  // Outbound packets of connections this host opened are not the host detectors' business.
  EXPECT_EQ(analyze(kRemote, kOutbound).allowed, 1);
}

TEST_F(IdsAnalyzerTest, AWhiteListedAddressSkipsEveryDetectorEvenWhenBlocked) {
  publish(detection_on());
  script(kIdsEventPortScan, kIdsActionReport | kIdsActionBlockHost);
  EXPECT_EQ(analyze().allowed, 0);
  // The address is already blocked when it is white-listed; the white-list check comes first, so
  // the packet passes and no detector runs.
  publish_ip_lists({}, {"198.51.100.7"});
  publish(detection_on().ip_list_group_flags(kIPListCheckOn | kIPListCheckBlack | kIPListCheckWhite));
  ScriptedDetector::runs = 0;
  EXPECT_EQ(analyze().allowed, 1);
  EXPECT_EQ(ScriptedDetector::runs.load(), 0u);
  // Another address still meets the detectors.
  EXPECT_EQ(analyze(ipv4(198, 51, 100, 9, 1)).allowed, 0);
}

TEST_F(IdsAnalyzerTest, ABlackListedAddressIsReportedWithItsRemoteAddressOnlyAndNeverBlocked) {
  publish_ip_lists({"198.51.100.7"}, {});
  publish(detection_on()
              .ip_list_group_flags(kIPListCheckOn | kIPListCheckBlack)
              .ip_list_group_actions(kIdsActionReport | kIdsActionBlockHost));
  // The black-list action ends the chain before the host detectors. The verdict applies block-host
  // to this packet only, so no host is made and the blocked-hosts counter stays 0.
  EXPECT_EQ(analyze().allowed, 0);
  EXPECT_EQ(IDSHostCount(), 0);
  EXPECT_EQ(IDSBlockedHostsCounter(), 0);
  const std::vector<Report> found = reports(u"N_IPS_BlackList");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].verdict, 0);
  NetAddr remote_only = {};
  std::memcpy(remote_only.address, kRemote.address, sizeof remote_only.address);
  remote_only.family = kRemote.family;
  EXPECT_EQ(std::memcmp(&found[0].remote, &remote_only, sizeof remote_only), 0);
  const NetAddr nothing = {};
  // The binary part holds the 50-byte BlackListEventData; its first word is the kind and its
  // second the length.
  EXPECT_EQ(std::memcmp(&found[0].local, &nothing, sizeof nothing), 0) << "hide mask 29 hides the local side";
  // The event's part 2: {kind 0, length 50, local, remote}; part 1: the list's report data, with the list's
  // name and text (no connection, so no process).
  ASSERT_EQ(found[0].binary.size(), 50u);
  EXPECT_EQ(read_le32(found[0].binary.data()), 0u);
  EXPECT_EQ(read_le32(found[0].binary.data() + 4), 50u);
  ASSERT_GE(found[0].text.size(), sizeof(IPListsBlockReport));
  const std::u16string name = u"blocked";
  const auto* bytes = reinterpret_cast<const uint8_t*>(name.data());
  EXPECT_NE(std::search(found[0].text.begin(), found[0].text.end(), bytes, bytes + 2 * name.size()),
            found[0].text.end());
  // Another address passes.
  EXPECT_EQ(analyze(ipv4(198, 51, 100, 9, 1)).allowed, 1);
}

// Slowdown levels of 0, 64 and 128: never, about half, always.
TEST_F(IdsAnalyzerTest, ASlowdownDropsWithTheLevelsProbability) {
  publish(detection_on().enabled_action_mask(kIdsActionSlowDown));
  struct Case {
    ULONG level;
    int low;
    int high;
  };
  // Level 200 lies above the 128 scale and drops every packet like 128. The bounds of 400 to 600
  // for level 64 leave room for the random draw over 1000 packets.
  for (const Case& c : {Case{0, 0, 0}, Case{64, 400, 600}, Case{128, 1000, 1000}, Case{200, 1000, 1000}}) {
    script(kIdsEventDoS, kIdsActionSlowDown, c.level);
    int dropped = 0;
    for (int i = 0; i < 1000; ++i) dropped += analyze().allowed == 0 ? 1 : 0;
    EXPECT_GE(dropped, c.low) << c.level;
    EXPECT_LE(dropped, c.high) << c.level;
  }
}

TEST_F(IdsAnalyzerTest, AFailingDetectorIsLoggedTheChainGoesOnAndItsStatusIsReturned) {
  publish(detection_on());
  script(kIdsEventPortScan, 0);
  // The scripted detector fails, so its action is never taken and the packet stays allowed, while
  // the status reaches the caller.
  ScriptedDetector::status = STATUS_INSUFFICIENT_RESOURCES;
  const Verdict verdict = analyze();
  EXPECT_EQ(verdict.status, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(verdict.allowed, 1);
}

// The adapter filter: which local-side MAC addresses are analysed.
struct AdapterCase {
  const char* name;
  bool has_header;
  bool inbound;
  uint8_t local_first_byte;  // of the local-side MAC (destination inbound, source outbound)
  bool adapter_found;
  ULONG adapter_flags;
  bool own_mac;
  bool analysed;
};

class IdsAdapterFilterTest : public IdsTest, public ::testing::WithParamInterface<AdapterCase> {};

UCHAR gAdapterMac[6] = {0x02, 0, 0, 0, 0, 0x01};
UCHAR gFrame[14];
UCHAR gTags[8];
bool gAdapterFound;
ULONG gAdapterFlags;
int gAdapterReferences;

TEST_P(IdsAdapterFilterTest, AnalysesOnlyFramesForTheAdaptersOwnAddress) {
  const AdapterCase& c = GetParam();
  ExternalPacketOps ops = {};
  ops.HasMacHeader = [](PVOID) -> BOOLEAN { return TRUE; };
  ops.GetMacHeader = [](PVOID) -> PUCHAR { return gFrame; };
  ops.GetPrivateContext = [](PVOID) -> PVOID { return gTags; };
  ops.GetAdapter = [](PVOID, BOOLEAN, PVOID* adapter) -> NTSTATUS {
    if (!gAdapterFound) return STATUS_NOT_FOUND;
    ++gAdapterReferences;
    *adapter = gAdapterMac;
    return STATUS_SUCCESS;
  };
  if (!c.has_header) ops.HasMacHeader = [](PVOID) -> BOOLEAN { return FALSE; };
  const ExternalAdaptOpsTable saved = gExternalAdaptOps;
  gExternalAdaptOps.ExternalAdaptGetFlags = [](PVOID) -> ULONG { return gAdapterFlags; };
  gExternalAdaptOps.ExternalAdaptGetMacAddress = [](PVOID, ULONG* length) -> const UCHAR* {
    *length = 6;
    return gAdapterMac;
  };
  gExternalAdaptOps.ExternalAdaptRelease = [](PVOID* slot) {
    --gAdapterReferences;
    *slot = nullptr;
  };
  // The frame is filled with 0x44 so that neither address matches the adapter unless the case
  // copies the adapter's MAC in.
  std::memset(gFrame, 0x44, sizeof gFrame);
  UCHAR* local = c.inbound ? gFrame : gFrame + 6;
  if (c.own_mac) std::memcpy(local, gAdapterMac, 6);
  // The case's first byte is written over the local-side address; for own_mac cases the adapter's
  // MAC gets the same byte, so the two still match. A first byte of 0x01 has the group bit set,
  // while 0x06 differs from the adapter's 0x02.
  local[0] = c.local_first_byte;
  if (c.own_mac) gAdapterMac[0] = c.local_first_byte;
  gTags[0] = c.inbound ? kPacketTagIncoming : 0;
  gAdapterFound = c.adapter_found;
  gAdapterFlags = c.adapter_flags;
  gAdapterReferences = 0;
  ExternalPacket packet = {};
  packet.ops = &ops;
  EXPECT_EQ(IDSPacketIsForAdapter(&packet), c.analysed);
  // Each successful GetAdapter adds a reference and each release removes one, so a balance of 0
  // shows that every adapter got was given back.
  EXPECT_EQ(gAdapterReferences, 0) << "the adapter is given back";
  gExternalAdaptOps = saved;
  gAdapterMac[0] = 0x02;
  // With the filter on, a frame for another address meets no detector.
  publish(detection_on().flags(kIdsCfgAdapterFilter));
  // With the adapter filter on and a scripted drop, an analysed frame is dropped and a
  // filtered-out frame passes with allowed 1.
  script(kIdsEventPortScan, kIdsActionDrop);
  gExternalAdaptOps.ExternalAdaptGetFlags = [](PVOID) -> ULONG { return gAdapterFlags; };
  gExternalAdaptOps.ExternalAdaptGetMacAddress = [](PVOID, ULONG* length) -> const UCHAR* {
    *length = 6;
    return gAdapterMac;
  };
  // This release does not count references, since the balance was checked in the first half.
  gExternalAdaptOps.ExternalAdaptRelease = [](PVOID* slot) { *slot = nullptr; };
  // gAdapterMac was restored above, so its first byte is set again for the second half.
  if (c.own_mac) gAdapterMac[0] = c.local_first_byte;
  EXPECT_EQ(analyze(kRemote, kInbound, &packet).allowed, c.analysed ? 0 : 1);
  gExternalAdaptOps = saved;
  gAdapterMac[0] = 0x02;
}

INSTANTIATE_TEST_SUITE_P(
    Frames, IdsAdapterFilterTest,
    ::testing::Values(AdapterCase{"NoMacHeader", false, true, 0x06, true, 0, false, true},
                      AdapterCase{"GroupAddress", true, true, 0x01, true, 0, false, true},
                      AdapterCase{"NoAdapter", true, true, 0x06, false, 0, false, true},
                      AdapterCase{"WanAdapter", true, true, 0x06, true, 1, false, true},
                      AdapterCase{"BareIpAdapter", true, true, 0x06, true, 2, false, true},
                      AdapterCase{"InboundForItsOwnAddress", true, true, 0x02, true, 0, true, true},
                      AdapterCase{"OutboundFromItsOwnAddress", true, false, 0x02, true, 0, true, true},
                      AdapterCase{"InboundForAnotherAddress", true, true, 0x06, true, 0, false, false},
                      AdapterCase{"OutboundFromAnotherAddress", true, false, 0x06, true, 0, false, false}),
    [](const ::testing::TestParamInfo<AdapterCase>& param_info) { return std::string(param_info.param.name); });

}  // namespace

namespace {

// The black-list report names the process of the side that opened the connection, as the
// connection helper knows it, with its DOS image path.
TEST_F(IdsAnalyzerTest, TheBlackListReportNamesTheOpeningProcessAndItsImagePath) {
  km::control::ProcessSpec spec;
  spec.parent_process_id = 4;
  spec.image_file = u"C:\\Program Files\\App\\app.exe";
  testing_support::TestProcess process(spec);
  ASSERT_NE(process.get(), nullptr);
  vconn_helper_testing::VConnHelperDouble helper;
  ASSERT_EQ(helper.status(), STATUS_SUCCESS);
  publish_ip_lists({"198.51.100.7"}, {});
  publish(
      detection_on().ip_list_group_flags(kIPListCheckOn | kIPListCheckBlack).ip_list_group_actions(kIdsActionReport));
  struct Case {
    vconn_helper_testing::Answer answer;
    ULONG direction;
    bool named;
  };
  // Direction words 1 and 2: the remote side opened it (the first record); 0 and 3: this host did
  // (the second).
  for (const Case& c : {Case{vconn_helper_testing::Answer::FirstClient, kInbound, true},
                        Case{vconn_helper_testing::Answer::SecondClient, kOutbound, true},
                        Case{vconn_helper_testing::Answer::FirstClient, kOutbound, false},
                        Case{vconn_helper_testing::Answer::NoClient, kInbound, false},
                        Case{vconn_helper_testing::Answer::Failure, kInbound, false}}) {
    const ULONG pid = static_cast<ULONG>(process.id());
    // The double answers with the test process's ID in the client record each case selects;
    // Failure and NoClient leave no process to name.
    helper.answer(c.answer, pid, pid);
    // Reported at once: a new period each time, and a port of its own so the audit folds nothing.
    IDSCleanupAndUnblock(nullptr);
    IDSCleanupAndUnblock(nullptr);
    const size_t before = reports(u"N_IPS_BlackList").size();
    // FirstClient with an outbound direction picks the second client record, which the double
    // leaves without a process, so that report is unnamed.
    EXPECT_EQ(analyze(ipv4(198, 51, 100, 7, static_cast<uint16_t>(1000 + before)), c.direction).allowed, 1);
    const std::vector<Report> all = reports(u"N_IPS_BlackList");
    ASSERT_EQ(all.size(), before + 1);
    const std::vector<Report> found = {all.back()};
    ASSERT_GE(found[0].text.size(), sizeof(IPListsBlockReport));
    IPListsBlockReport report;
    std::memcpy(&report, found[0].text.data(), sizeof report);
    // An unnamed report carries process ID 0 and no image path in its text.
    EXPECT_EQ(report.process_id, c.named ? pid : 0u);
    const std::u16string path = u"C:\\Program Files\\App\\app.exe";
    const auto* bytes = reinterpret_cast<const uint8_t*>(path.data());
    const bool has_path =
        std::search(found[0].text.begin(), found[0].text.end(), bytes, bytes + 2 * path.size()) != found[0].text.end();
    EXPECT_EQ(has_path, c.named);
  }
  // The helper must have been asked at least once, so the naming really went through the
  // connection helper.
  EXPECT_FALSE(helper.requests().empty());
}

}  // namespace
