// The IP black-list stream handler over Corbel running with configurations and IP lists of the
// tests' own: its activation, the disconnection and report of black-listed peers.

#include "trafficflt/iplists/ip_black_white_lists_monitor.h"

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "base/registry.h"
#include "corbel/components.h"
#include "sd87/writer.h"
#include "testing/corbel/audit_fixture.h"
#include "testing/corbel/publish.h"
#include "testing/http/http_harness.h"
#include "testing/sd87/ip_lists.h"
#include "testing/sd87/net_addr.h"
#include "trafficflt/ff_traffic.h"
#include "trafficflt/http/http_stream.h"

namespace {

using http_testing::create;
using http_testing::status_of;
using http_testing::TestStream;
using sd87_testing::net_addr;

// The handler reads the HTTP inspection byte's switch.
constexpr UCHAR kAllInspection =
    kHttpInspectOn | kHttpInspectServer | kHttpInspectClient | kHttpInspectSignatures | kHttpInspectURLLists;
constexpr UCHAR kBlackListsOn = kIPListCheckOn | kIPListCheckBlack;

// The IDSConfig bytes the handler reads.
struct Settings {
  UCHAR inspection = 0;
  UCHAR ip_list = 0;
  UCHAR ip_list_action = 0;
};

class IPListsMonitorTest : public corbel_testing::AuditedCorbelTest {
 protected:
  // The item names this suite hands to the audited Corbel fixture, kept exactly as they stand.
  std::vector<const char*> module_items() const override {
    return {"tbWp", "trdC", "trdM", "trdm", "trdc", "trch", "trci", "trcc", "trcs",
            "gvFFTrafficTypes", "StreamTraffic", "gvFFTrafficProviders", "TCPStreamProviderOnVConnData"};
  }
  // The list module is cleaned up only if start_lists succeeded. The detection count is reset so
  // that one test's blocks don't carry into the next test's counts. The base teardown runs last.
  void TearDown() override {
    if (lists_started_) Cleanup_IPBlackWhiteListsMonitor();
    ff_signature_detection_count_reset();
    AuditedCorbelTest::TearDown();
  }

  // The ASSERT only leaves this helper. If initialisation fails, lists_started_ stays false and
  // TearDown skips the cleanup.
  void start_lists() {
    ASSERT_EQ(Initialize_IPBlackWhiteListsMonitor(), STATUS_SUCCESS);
    lists_started_ = true;
  }

  // Publishes a configuration with the settings; the audit writes every event.
  void publish(const Settings& settings) {
    // The three Settings bytes go into the IDSConfig record as the inspection flags and as the
    // second IP-list group's flags and actions.
    sd87::writer::IDSConfigRecord ids;
    ids.inspection_flags(settings.inspection)
        .second_ip_list_group_flags(settings.ip_list)
        .second_ip_list_group_actions(settings.ip_list_action);
    // publish and publish_ip_lists share generation_, so every published name is distinct. For
    // example, the first call of either helper ends its name in "10", the next call in "11", and
    // so on.
    const std::string name = "{00000000-0000-0000-0000-0000000013" + std::to_string(10 + generation_++) + "}";
    ASSERT_EQ(corbel_testing::publish_configuration(
                  name, sd87::writer::ContainerBuilder()
                            .add(sd87::writer::ConfigInformationRecord())
                            .add(sd87::writer::CurrentServerPolicyRecord().audit_repeat_window(0).IDSConfig(ids))
                            .build()),
              STATUS_SUCCESS);
  }
  // The lists the next configuration takes.
  void publish_ip_lists(const std::vector<std::string>& black, const std::vector<std::string>& white) {
    // The lists blob is stored under a fresh value name, then "USN-ILBW" is pointed at that name.
    // A test must call this before publish so that the configuration picks the lists up.
    const std::string name = "{00000000-0000-0000-0000-0000000014" + std::to_string(10 + generation_++) + "}";
    ASSERT_EQ(
        platform::registry().put_binary(kCorbelParametersKeyUtf8, name, sd87_testing::ip_lists_blob(black, white)),
        platform::RegStatus::Ok);
    ASSERT_EQ(platform::registry().put_sz(kCorbelParametersKeyUtf8, "USN-ILBW", name), platform::RegStatus::Ok);
  }
  // 192.0.2.7 (the test streams' peer) black-listed, every inspection on and a blocking action.
  void publish_blocking_list() {
    // The lists go first because only the configuration published after them takes them.
    publish_ip_lists({"192.0.2.7"}, {});
    Settings settings;
    settings.inspection = kAllInspection;
    settings.ip_list = kBlackListsOn;
    settings.ip_list_action = 0x06;
    publish(settings);
  }

  // Counts the audit lines that hold every one of the given parts.
  size_t reports(std::initializer_list<std::string_view> parts) { return audit_lines_with(parts).size(); }

  // The IP-list handler's action for the stream.
  static ULONG lists_action(TestStream& stream) {
    // Drives the IP-list handler's creation callback for the stream. Besides checking for success,
    // it also requires that the handler leaves the per-stream context at 0.
    ULONG action = 0;
    ULONG64 context = 0;
    EXPECT_EQ(create(gIPBlackWhiteListsHandler, stream, &action, &context), STATUS_SUCCESS);
    EXPECT_EQ(context, 0u);
    return action;
  }

 private:
  bool lists_started_ = false;
  int generation_ = 0;
};

// Only black-list checking combined with the stream-inspection switch activates the component.
// Black lists with client inspection alone stay loaded, and so do white lists with every
// inspection bit. An all-zero configuration published after activation leaves the component
// activated, so the activation log line appears only once.
TEST_F(IPListsMonitorTest, OnlyStreamInspectionWithBlackListsActivatesTheListHandler) {
  start_lists();
  for (const auto& [list_byte, inspection, status] : std::vector<std::tuple<UCHAR, UCHAR, ULONG>>{
           {kBlackListsOn, kHttpInspectClient, COMPONENT_LOADED},
           {kIPListCheckOn | kIPListCheckWhite, kAllInspection, COMPONENT_LOADED},
           {kBlackListsOn, kHttpInspectOn, COMPONENT_ACTIVATED},
           {0, 0, COMPONENT_ACTIVATED},
       }) {
    Settings settings;
    settings.ip_list = list_byte;
    settings.inspection = inspection;
    publish(settings);
    EXPECT_EQ(status_of(gIPBlackWhiteListsMonitor), status);
  }
  EXPECT_EQ(count_lines("Activating IPBlackWhiteListsMonitor"), 1u);
  // A detection is counted before deactivation so that the check after CSR_DEACTIVATE shows the
  // count being reset to 0.
  ff_signature_detection_count_add();
  ASSERT_EQ(IPBlackWhiteListsMonitor_OnStatusRequest(CSR_DEACTIVATE), STATUS_SUCCESS);
  EXPECT_EQ(ff_signature_detection_count(), 0u);
  // Any request code the handler does not take, here 7, is refused.
  EXPECT_EQ(IPBlackWhiteListsMonitor_OnStatusRequest(7), STATUS_UNSUCCESSFUL);
}

TEST_F(IPListsMonitorTest, ABlackListedPeerIsDisconnectedWhenTheActionBlocks) {
  // Each case is one configuration: the list and action bytes, the inspection byte, the white list
  // published beside the fixed black list, and the creation action expected for the peer
  // 192.0.2.7.
  struct Case {
    const char* why;
    UCHAR list_byte;
    UCHAR action_byte;
    UCHAR inspection;
    std::vector<std::string> white;
    ULONG action;
  };
  const std::vector<Case> cases = {
      {"a blocking action byte", kBlackListsOn, 0x06, kAllInspection, {}, kFFCreateDisconnect},
      {"either blocking bit", kBlackListsOn, 0x04, kAllInspection, {}, kFFCreateDisconnect},
      {"action byte 0", kBlackListsOn, 0x00, kAllInspection, {}, kFFCreateNotInterested},
      {"a reporting action only", kBlackListsOn, 0x01, kAllInspection, {}, kFFCreateNotInterested},
      {"on both lists, the white list honoured", 0x07, 0x06, kAllInspection, {"192.0.2.7"}, kFFCreateNotInterested},
      {"on both lists, the white list not asked",
       kBlackListsOn,
       0x06,
       kAllInspection,
       {"192.0.2.7"},
       kFFCreateDisconnect},
      {"black lists off", 0x05, 0x06, kAllInspection, {}, kFFCreateNotInterested},
      {"stream inspection off", kBlackListsOn, 0x06, kAllInspection & ~kHttpInspectOn, {}, kFFCreateNotInterested},
  };
  // The running number of disconnects. Each disconnect must add exactly one signature detection
  // and one "NDIS_SigIDS" report; every other outcome adds neither. After the first two cases, for
  // example, blocks is 2 and both counts must equal 2.
  ULONG64 blocks = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The lists are republished for every case so that each case's white list takes effect with
    // its configuration.
    publish_ip_lists({"192.0.2.7"}, c.white);
    Settings settings;
    settings.ip_list = c.list_byte;
    settings.ip_list_action = c.action_byte;
    settings.inspection = c.inspection;
    publish(settings);
    TestStream stream;
    EXPECT_EQ(lists_action(stream), c.action);
    blocks += c.action == kFFCreateDisconnect;
    EXPECT_EQ(ff_signature_detection_count(), blocks);
    EXPECT_EQ(reports({"| NDIS_SigIDS |", "OptNumData=1024 "}), blocks);
    run_until_idle();  // each report written before an identical one comes
  }
  // This peer is absent from the black list. It is checked under the configuration the last case
  // published.
  TestStream elsewhere;
  elsewhere.remote = net_addr("192.0.2.8", 80, 6);
  EXPECT_EQ(lists_action(elsewhere), kFFCreateNotInterested);
}

TEST_F(IPListsMonitorTest, TheBlockReportCarriesTheRecordByteForByte) {
  publish_blocking_list();
  TestStream stream;
  // The process id 3100 given in the stream's client information is the one expected in the
  // report's record.
  stream.client = {1, 3100, {}};
  EXPECT_EQ(lists_action(stream), kFFCreateDisconnect);

  const std::u16string name = u"blocked";
  const std::u16string text = u"black-list text";
  // UTF-16 code units are 2 bytes each. "blocked" gives 7 × 2 = 14 bytes, and "black-list text"
  // gives 15 × 2 = 30 bytes.
  const ULONG name_size = static_cast<ULONG>(name.size() * 2);
  const ULONG text_size = static_cast<ULONG>(text.size() * 2);
  IPListsBlockReport head = {};
  const NetAddr remote = net_addr("192.0.2.7", 80, 6);
  std::memcpy(head.remote_address, remote.address, sizeof(head.remote_address));
  head.remote_family = kNetAddrFamilyIPv4;
  // Each slot pairs a size with an offset into the variable part. The name takes {14, 0}, the text
  // takes {30, 14}, and the third slot is empty at offset 44. var_size is 44 in total.
  head.slots[0] = {name_size, 0};
  head.slots[1] = {text_size, name_size};
  head.slots[2] = {0, name_size + text_size};
  head.process_id = 3100;
  head.var_size = name_size + text_size;
  // The expected record is the header's raw bytes followed by the name's and the text's UTF-16
  // bytes, in the slots' order.
  std::vector<UCHAR> expected(reinterpret_cast<const UCHAR*>(&head),
                              reinterpret_cast<const UCHAR*>(&head) + sizeof(head));
  for (const std::u16string* part : {&name, &text}) {
    const auto* bytes = reinterpret_cast<const UCHAR*>(part->data());
    expected.insert(expected.end(), bytes, bytes + part->size() * 2);
  }
  // The header must be exactly 61 bytes, so the whole record here is 61 + 14 + 30 = 105 bytes.
  ASSERT_EQ(expected.size(), 61u + name_size + text_size);
  EXPECT_EQ(reports({"| NDIS_SigIDS |", "Loc=10.0.0.1:40000 -> Rem=192.0.2.7:80", "Access=Denied", "OptNumData=1024 "}),
            1u);
  // Exactly one audit message must contain the whole record byte for byte.
  EXPECT_EQ(AuditedCorbelTest::audit_messages_holding(expected), 1u);
}

TEST_F(IPListsMonitorTest, AStreamWithoutReadableClientInformationIsDisconnectedUnreported) {
  publish_blocking_list();
  TestStream stream;
  // When client information cannot be read, the blocking still happens and is counted, but no
  // report is written.
  stream.failing_param = kFFStreamParamClientInfo;
  EXPECT_EQ(lists_action(stream), kFFCreateDisconnect);
  EXPECT_EQ(ff_signature_detection_count(), 1u);
  EXPECT_EQ(reports({"| NDIS_SigIDS |"}), 0u);
}

TEST_F(IPListsMonitorTest, AnUnreadablePeerFailsTheCreation) {
  publish_blocking_list();
  TestStream stream;
  // When the peer's address cannot be read, creation fails with STATUS_NOT_FOUND and the action
  // stays not-interested. The failure is logged once with the status code 0xC0000225.
  stream.failing_param = kFFStreamParamRemoteAddr;
  ULONG action = 0;
  ULONG64 context = 0;
  EXPECT_EQ(create(gIPBlackWhiteListsHandler, stream, &action, &context), STATUS_NOT_FOUND);
  EXPECT_EQ(action, kFFCreateNotInterested);
  EXPECT_EQ(count_lines("ff_stream_get_param(effsparamRemoteAddr) failed: 0xC0000225"), 1u);
}

}  // namespace
