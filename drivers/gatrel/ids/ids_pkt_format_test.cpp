// The invalid-packet-format detector through the analyzer: its action from the IDSConfig, its
// event with the finding as data, its log lines, the frames it leaves alone and a failed access.
#include "ids_pkt_format.h"
#include "ids_test_support.h"
#include "netpkt/payload.h"
#include "pkt_check/pkt_check_test_support.h"

namespace {

using namespace ids_testing;
using pkt_check_testing::Datagram;

constexpr ULONG kSynFin = 0x03;

class IdsPktFormatTest : public IdsTest {
 protected:
  // Adds the packet-check subscriber's registration name so that its action reaches the detector
  // in these tests.
  std::vector<const char*> module_items() const override {
    std::vector<const char*> items = IdsTest::module_items();
    items.push_back("IDSPktCheckAction");
    return items;
  }
  // Releases every frame built during the test before the base tear-down.
  void TearDown() override {
    for (LinearDataBufferPacket* packet : packets_) ExternalPacketRelease(packet, 0, 0);
    IdsTest::TearDown();
  }

  // Only the packet format detector, with `action`, every action enabled unless said.
  void publish_format_detector(ULONG action, ULONG enabled = 0x0F) {
    sd87::writer::IDSConfigRecord ids;
    ids.intrusion_detection_on(true).detector_enable_bits(kIdsDetectPktFormat).enabled_action_mask(enabled);
    ids.invalid_packet_format_actions(action);
    publish(ids);
  }

  // An Ethernet frame of `ether_type` around `datagram`, as a packet of the pipeline.
  ExternalPacket* frame(const Bytes& datagram, USHORT ether_type = 0x0800) {
    // Fourteen header bytes: two six-byte MAC addresses, then the ether type high byte first, e.g.
    // 0x0800 as 0x08, 0x00.
    Bytes bytes = {0x02, 0, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0, 0x02,
                   static_cast<uint8_t>(ether_type >> 8), static_cast<uint8_t>(ether_type)};
    bytes.insert(bytes.end(), datagram.begin(), datagram.end());
    LinearDataBufferPacket* packet = nullptr;
    EXPECT_EQ(LinearDataBufferPacketWrapper_Create(0, bytes.size(), bytes.size(), nullptr, nullptr, &packet),
              STATUS_SUCCESS);
    std::copy(bytes.begin(), bytes.end(), packet->data);
    packets_.push_back(packet);
    return reinterpret_cast<ExternalPacket*>(packet);
  }

  // A TCP datagram from port 40000 to port 80 with the given flags; the tests treat SYN alone
  // (0x02) as sound and SYN with FIN as broken.
  static Bytes tcp(uint8_t flags) {
    Datagram datagram;
    datagram.transport = pkt_check_testing::tcp(40000, 80, flags);
    return datagram.build();
  }

  // The expected event data: the raw bytes of a finding with the kind and length that
  // PktFormatDetect sets.
  static std::vector<uint8_t> finding(ULONG code, ULONG value1, ULONG value2) {
    const PktCheckResult result = {kPktCheckResultKind, kPktCheckResultLength, code, value1, value2};
    const auto* bytes = reinterpret_cast<const uint8_t*>(&result);
    return {bytes, bytes + sizeof result};
  }

 private:
  std::vector<LinearDataBufferPacket*> packets_;
};

TEST_F(IdsPktFormatTest, ABrokenRuleIsLoggedReportedWithItsFindingAndAnsweredWithTheConfiguredAction) {
  publish_format_detector(kIdsActionReport | kIdsActionDrop);
  clear_debug_lines();
  // Report and drop are both in the action and in the enabled mask, so the packet is refused and
  // one event is recorded.
  const Verdict verdict = analyze(kRemote, kInbound, frame(tcp(kSynFin)));
  EXPECT_EQ(verdict.status, STATUS_SUCCESS);
  EXPECT_EQ(verdict.allowed, 0);
  // One dbg line from the broken rule and one info line for the finding, whose code is printed
  // with %d.
  EXPECT_EQ(count_lines_containing("| dbg  | PktCheck: TCP flags bad: 3"), 1u);
  EXPECT_EQ(count_lines_containing("| info | Bad format detected: {70254597-3-0}"), 1u);
  const std::vector<Report> found = reports(u"N_IPS_PktCheck");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].verdict, 0);
  EXPECT_EQ(found[0].number, 1u);
  EXPECT_EQ(found[0].binary, finding(PKT_CHECK_TCP_FLAGS, kSynFin, 0));
}

struct ActionCase {
  const char* name;
  ULONG action;
  ULONG enabled;
  UCHAR allowed;
  size_t reports;
};

class IdsPktFormatActionTest : public IdsPktFormatTest, public ::testing::WithParamInterface<ActionCase> {};

TEST_P(IdsPktFormatActionTest, TheActionIsTheConfiguredOneWithinTheEnabledActions) {
  const ActionCase& c = GetParam();
  publish_format_detector(c.action, c.enabled);
  EXPECT_EQ(analyze(kRemote, kInbound, frame(tcp(kSynFin))).allowed, c.allowed);
  EXPECT_EQ(reports(u"N_IPS_PktCheck").size(), c.reports);
}

// DropNotEnabled asks for report and drop with only reporting enabled, so the packet passes and is
// still reported; NoAction leaves the detector's action at 0, so nothing is reported and the
// packet passes.
INSTANTIATE_TEST_SUITE_P(Actions, IdsPktFormatActionTest,
                         ::testing::Values(ActionCase{"ReportOnly", kIdsActionReport, 0x0F, 1, 1},
                                           ActionCase{"DropWithoutReport", kIdsActionDrop, 0x0F, 0, 0},
                                           ActionCase{"DropNotEnabled", kIdsActionReport | kIdsActionDrop,
                                                      kIdsActionReport, 1, 1},
                                           ActionCase{"NoAction", 0, 0x0F, 1, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IdsPktFormatTest, TheActionIsTakenOnlyFromChangedConfigurations) {
  const IDSConfigSubscriber* found = nullptr;
  // Walks every registration under the subscriber marker and keeps the one whose routine is
  // PktFormatOnConfig.
  gv_for_each_item(
      &IDS_CONFIG_SUBSCRIBER_MARKER,
      [](void* item, void* context) -> NTSTATUS {
        const auto* subscriber = static_cast<const IDSConfigSubscriber*>(item);
        if (subscriber->routine == PktFormatOnConfig) *static_cast<const IDSConfigSubscriber**>(context) = subscriber;
        return STATUS_SUCCESS;
      },
      &found, FALSE);
  ASSERT_NE(found, nullptr);
  // Only kIdsSubscriberOnChange, so the routine is not called in the second pass.
  EXPECT_EQ(found->flags, kIdsSubscriberOnChange);
}

TEST_F(IdsPktFormatTest, SoundIPv6AndNonIPFramesAreNotReported) {
  publish_format_detector(kIdsActionReport | kIdsActionDrop);
  const Bytes broken = tcp(kSynFin);
  struct Case {
    const char* name;
    Bytes datagram;
    USHORT ether_type;
  };
  // The broken datagram behind an IPv6 or ARP ether type is not an IPv4 packet, so it is never
  // checked and not even a dbg line appears.
  for (const Case& c : {Case{"sound TCP", tcp(0x02), 0x0800}, Case{"IPv6", broken, 0x86DD},
                        Case{"ARP", broken, 0x0806}}) {
    SCOPED_TRACE(c.name);
    clear_debug_lines();
    EXPECT_EQ(analyze(kRemote, kInbound, frame(c.datagram, c.ether_type)).allowed, 1);
    EXPECT_EQ(count_lines_containing("PktCheck:"), 0u);
    EXPECT_EQ(count_lines_containing("Bad format detected"), 0u);
  }
  EXPECT_TRUE(reports(u"N_IPS_PktCheck").empty());
}

// An IPv4 packet whose bytes cannot be reached.
const ExternalPacketOps kUnreadableOps = [] {
  // Only the size, MAC header and IPv4 routines are set: 60 bytes minus a 14-byte header leaves 46
  // to read, so the detector reaches the payload access, which the test expects to fail with
  // STATUS_NOT_IMPLEMENTED.
  ExternalPacketOps ops = {};
  ops.GetPayloadSize = [](PVOID) -> ULONG64 { return 60; };
  ops.HasMacHeader = [](PVOID) -> BOOLEAN { return FALSE; };
  ops.GetMacHeaderSize = [](PVOID) -> ULONG { return 14; };
  ops.IsIPv4 = [](PVOID) -> BOOLEAN { return TRUE; };
  return ops;
}();

TEST_F(IdsPktFormatTest, AFailedAccessIsLoggedAndReturnedWhileTheChainGoesOn) {
  sd87::writer::IDSConfigRecord ids = detection_on();
  ids.invalid_packet_format_actions(kIdsActionDrop);
  publish(ids);
  // A scripted port-scan detector with no action, to show that the chain goes on after the
  // failure.
  script(kIdsEventPortScan, 0);
  ExternalPacket unreadable = {};
  unreadable.ops = &kUnreadableOps;
  clear_debug_lines();
  const Verdict verdict = analyze(kRemote, kInbound, &unreadable);
  // The failure comes back as the status, yet the packet stays allowed and the scripted detector
  // still runs once.
  EXPECT_EQ(verdict.status, STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(verdict.allowed, 1);
  EXPECT_EQ(ScriptedDetector::runs.load(), 1u);
  // Logged twice: once by PktFormatDetect at the failed access and once as the detector's failure.
  EXPECT_EQ(count_lines_containing("| err  | ExternalPacketGetContinuousPayload failed: 0xC0000002"), 1u);
  EXPECT_EQ(count_lines_containing("| err  | InvalidPktFormat Detector failed: 0xC0000002"), 1u);
}

}  // namespace
