// What the intrusion detector's tests share: Corbel with Quillon's double and an audit file, the
// detector's own module steps started by hand, configurations published with an IDSConfig, stand-in
// detectors answering a scripted action, packets analysed as the packet filter's level 3, and the
// audit messages the reports reached, decoded.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/objects.h"
#include "corbel/config.h"
#include "corbel/kmtoum.h"
#include "ids/ids_analyzer.h"
#include "ids_analyzer_internal.h"
#include "ids_cleanup.h"
#include "ids_internal.h"
#include "km/status.h"
#include "netpkt/adapter_host.h"
#include "netpkt/ids_control.h"
#include "sd87/writer.h"
#include "testing/corbel/audit_fixture.h"
#include "testing/corbel/publish.h"
#include "testing/sd87/ip_lists.h"
#include "trafficflt/iplists/ip_black_white_lists_monitor.h"

namespace ids_testing {

using Bytes = std::vector<uint8_t>;

inline NetAddr ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port = 0, uint8_t protocol = 6) {
  // IPv4 addresses are kept as a u32 in host order.
  NetAddr address = {};
  const uint32_t value = (uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d;
  std::memcpy(address.address, &value, sizeof value);
  address.port = port;
  address.protocol = protocol;
  address.family = kNetAddrFamilyIPv4;
  return address;
}
inline const NetAddr kLocal = ipv4(192, 0, 2, 10, 80);
inline const NetAddr kRemote = ipv4(198, 51, 100, 7, 40000);

// Direction words: an inbound packet of a connection the remote host opened, and an outbound one of
// a connection this host opened.
inline constexpr ULONG kInbound = 1;
inline constexpr ULONG kOutbound = 0;

// One decoded audit message.
struct Report {
  std::u16string service;
  UCHAR verdict = 0;
  ULONG number = 0;
  ULONG flags = 0;
  NetAddr local = {};
  NetAddr remote = {};
  Bytes text;    // part 1 of an event
  Bytes binary;  // part 2 of an event, the unblock data
};

// The audit message's payload (after the 20-byte message header).
namespace payload {
inline constexpr size_t kHeader = 20;
inline constexpr size_t kBinaryRef = 12;
inline constexpr size_t kService = 20;
inline constexpr size_t kServiceBytes = 32;
inline constexpr size_t kFlags = 52;
inline constexpr size_t kLocal = 56;
inline constexpr size_t kRemote = 77;
inline constexpr size_t kVerdict = 114;
inline constexpr size_t kNumber = 115;
inline constexpr size_t kTextRef = 119;
inline constexpr size_t kVarPart = 139;
}  // namespace payload

// A stand-in detector: answers the scripted action, counts its runs and, for a slowdown, sets the
// level.
struct ScriptedDetector {
  static inline std::atomic<ULONG> action{0};
  static inline std::atomic<ULONG> slowdown{0};
  static inline std::atomic<ULONG> runs{0};
  static inline std::atomic<NTSTATUS> status{STATUS_SUCCESS};
  static NTSTATUS run(IDSAnalysisContext* context, ULONG* out, IDSEventData*) {
    ++runs;
    *out = action.load();
    context->slowdown = slowdown.load();
    return status.load();
  }
  static void reset() {
    action = 0;
    slowdown = 0;
    runs = 0;
    status = STATUS_SUCCESS;
  }
};

class IdsTest : public corbel_testing::AuditedCorbelTest {
 protected:
  std::vector<const char*> module_items() const override {
    return {"tiho",
            "tiHB",
            "gvHashLists",
            "hlIDSHostsByAddr",
            "gvDeferredThreads",
            "daCleanupAndUnblock",
            "Initialize_SimpleRand",
            "Initialize_IDSAnalyzatorMain",
            "Initialize_IDSConfig",
            "IDSCleanupControl",
            "tiPS",
            "tppg",
            "IDSPortScanWindow",
            "tiSF",
            "tpho",
            "IDSSynHalfOpenLifetime",
            "thlo",
            "tiDS",
            "tiDs",
            "IDSDoSWindow",
            "IDSDDoSParameters",
            "tiAR",
            "tpar",
            "IDSArpRequestLifetime"};
  }

  void SetUp() override {
    ScriptedDetector::reset();
    for (IDSDetectorStep& step : gIDSHostDetectorSteps) saved_host_steps_.push_back(step);
    AuditedCorbelTest::SetUp();
  }
  void TearDown() override {
    AuditedCorbelTest::TearDown();
    for (size_t i = 0; i < saved_host_steps_.size(); ++i) gIDSHostDetectorSteps[i] = saved_host_steps_[i];
  }

  // The stand-in answers for the host detector of `type`.
  static void script(ULONG type, ULONG action, ULONG slowdown = 0) {
    for (IDSDetectorStep& step : gIDSHostDetectorSteps) {
      if (step.type == type) step.run = ScriptedDetector::run;
    }
    ScriptedDetector::action = action;
    ScriptedDetector::slowdown = slowdown;
  }

  // Publishes a configuration with the IDSConfig; an audit that reports every event.
  void publish(const sd87::writer::IDSConfigRecord& ids) {
    sd87::writer::ContainerBuilder container;
    container.add(sd87::writer::ConfigInformationRecord())
        .add(sd87::writer::CurrentServerPolicyRecord().audit_repeat_window(0).IDSConfig(ids));
    const std::string name = "{00000000-0000-0000-0000-0000000002" + std::to_string(10 + generation_++) + "}";
    ASSERT_EQ(corbel_testing::publish_configuration(name, container.build()), STATUS_SUCCESS);
  }

  // Intrusion detection on with every host detector, every action enabled.
  static sd87::writer::IDSConfigRecord detection_on() {
    sd87::writer::IDSConfigRecord ids;
    ids.intrusion_detection_on(true).detector_enable_bits(0x3F).enabled_action_mask(0x0F).host_block_duration_ms(60000);
    return ids;
  }

  // A black list "blocked" and a white list "trusted" of the addresses given.
  void publish_ip_lists(const std::vector<std::string>& black, const std::vector<std::string>& white) {
    const std::string name = "{00000000-0000-0000-0000-0000000003" + std::to_string(10 + generation_++) + "}";
    const Bytes blob = sd87_testing::ip_lists_blob(black, white);
    ASSERT_EQ(platform::registry().put_binary(kCorbelParametersKeyUtf8, name, blob), platform::RegStatus::Ok);
    ASSERT_EQ(platform::registry().put_sz(kCorbelParametersKeyUtf8, "USN-ILBW", name), platform::RegStatus::Ok);
  }

  // Analyses a TCP packet between kLocal and `remote` as level 3 does; the packet has no MAC
  // header unless a test gives one.
  struct Verdict {
    NTSTATUS status;
    UCHAR allowed;
  };
  // A packet as level 3 sees it: its addresses, direction word and TCP flags (byte 13 of the header).
  struct Probe {
    NetAddr local = kLocal;
    NetAddr remote = kRemote;
    ULONG direction = kInbound;
    UCHAR tcp_flags = 0;
    ExternalPacket* packet = nullptr;
  };
  Verdict analyze(const NetAddr& remote = kRemote, ULONG direction = kInbound, ExternalPacket* packet = nullptr) {
    return analyze(Probe{kLocal, remote, direction, 0, packet});
  }
  Verdict analyze(const Probe& probe) {
    AuthModCfg* cfg = nullptr;
    EXPECT_EQ(Config_Get_Active_Cfg(&cfg), STATUS_SUCCESS);
    ExternalPacket bare = {};
    bare.ops = &kNoMacOps;
    AccessCheckRequest request = {};
    request.local = &probe.local;
    request.remote = &probe.remote;
    request.ether_type = 0x0800;
    UCHAR tcp_header[20] = {};
    tcp_header[13] = probe.tcp_flags;
    const IDSTcpBlock tcp = {kIDSTcpPresent, tcp_header};
    Verdict verdict = {};
    ULONG result = 7;
    ULONG64 value1 = 7;
    ULONG64 value2 = 7;
    verdict.status = IDSAnalyzator_AnalyzePacket(cfg, probe.packet != nullptr ? probe.packet : &bare, probe.direction,
                                                 &request, &tcp, &verdict.allowed, &result, &value1, &value2);
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(value1, 0u);
    EXPECT_EQ(value2, 0u);
    Config_Release_Cfg(&cfg);
    return verdict;
  }

  // The remote host of an address, referenced (null when there is none).
  static IDSRemoteHost* host_of(const NetAddr& remote) {
    IDSHostKey key = {};
    key.family = remote.family;
    std::memcpy(key.address, remote.address, 4);
    IDSRemoteHost* host = nullptr;
    const LONG before = IDSHostCount();
    if (!NT_SUCCESS(AutoCreateRemoteHostObject(&key, &host))) return nullptr;
    if (IDSHostCount() != before) {
      HashListRemoveEntry(&gIDSHosts, host);
      obj_release(host);
      return nullptr;
    }
    return host;
  }

  // The audit messages of `service` ("" for all), decoded.
  std::vector<Report> reports(const std::u16string& service = u"") {
    run_until_idle();
    std::vector<Report> found;
    for (const auto& message : quillon().messages()) {
      if (message.type != KMTOUM_MSG_AUDIT || message.bytes.size() < payload::kHeader + payload::kVarPart) continue;
      const UCHAR* p = message.bytes.data() + payload::kHeader;
      Report report;
      for (size_t i = 0; i < payload::kServiceBytes / 2; ++i) {
        const char16_t c = static_cast<char16_t>(read_le16(p + payload::kService + 2 * i));
        if (c == 0) break;
        report.service.push_back(c);
      }
      if (!service.empty() && report.service != service) continue;
      report.flags = read_le32(p + payload::kFlags);
      std::memcpy(&report.local, p + payload::kLocal, sizeof(NetAddr));
      std::memcpy(&report.remote, p + payload::kRemote, sizeof(NetAddr));
      report.verdict = p[payload::kVerdict];
      report.number = read_le32(p + payload::kNumber);
      const UCHAR* var = p + payload::kVarPart;
      const ULONG text_length = read_le32(p + payload::kTextRef);
      report.text.assign(var + read_le32(p + payload::kTextRef + 4),
                         var + read_le32(p + payload::kTextRef + 4) + text_length);
      const ULONG binary_length = read_le32(p + payload::kBinaryRef);
      report.binary.assign(var + read_le32(p + payload::kBinaryRef + 4),
                           var + read_le32(p + payload::kBinaryRef + 4) + binary_length);
      found.push_back(report);
    }
    return found;
  }

  // The packet operations of a packet without a MAC header.
  static inline const ExternalPacketOps kNoMacOps = [] {
    ExternalPacketOps ops = {};
    ops.HasMacHeader = [](PVOID) -> BOOLEAN { return FALSE; };
    return ops;
  }();

 private:
  std::vector<IDSDetectorStep> saved_host_steps_;
  int generation_ = 0;
};

}  // namespace ids_testing
