// nphost replay over the ARP capture (examples/captures/arp-spoof.pcap) under the example policy of
// the ARP-spoof detector (examples/policy/arp-spoof.json: the spoofing action reports and drops, an
// unsolicited reply is verified and dropped): the spoofing report, the verification request on the
// wire, and what reaches the stack; then the same with actions that only report.
//
// The replay keeps the MAC of the other station that answers for 192.0.2.1, so the detector sees
// two MACs for one address as the capture holds them.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <string>
#include <vector>

#include "captures/capture_file.h"
#include "testing/nphost/nphost_child_test_support.h"
#include "testing/support/scratch.h"

namespace replay_arp_spoof_test {

using nphost_child::lines_starting;
using nphost_child::Outcome;
using nphost_child::run_nphost;
using Bytes = std::vector<uint8_t>;

const std::string kExamples = NPHOST_EXAMPLES_DIR;

constexpr std::array<uint8_t, 6> kHostMac = {0x02, 0, 0, 0x87, 0, 0x0A};
constexpr std::array<uint8_t, 6> kSpoofMac = {0x02, 0, 0, 0x87, 0, 0x0B};

Outcome replay(const testing_support::ScratchDir& scratch, const std::string& policy) {
  return run_nphost(scratch, {"replay", "--policy", policy, "--host", kExamples + "/hosts/arp-spoof.txt", "--registry",
                              kExamples + "/registry/base.reg", "--out", (scratch / "out").string(),
                              kExamples + "/captures/arp-spoof.pcap"});
}

// The replay's one audit line: the detector's, with the verdict given.
void expect_one_report(const Outcome& outcome, const std::string& verdict) {
  const std::vector<std::string> audit = lines_starting(outcome.out, "  audit: ");
  ASSERT_EQ(audit.size(), 1u) << outcome.out;
  EXPECT_NE(audit[0].find("| N_IPS_ARPSpoof | "), std::string::npos) << audit[0];
  EXPECT_NE(audit[0].find("Access=" + verdict), std::string::npos) << audit[0];
}

std::vector<Bytes> frames_of(const std::filesystem::path& file) {
  std::vector<Bytes> frames;
  for (const captures::CapturedFrame& frame : captures::read_capture(file).frames) frames.push_back(frame.bytes);
  return frames;
}

// The frame's Ethernet source, the ARP opcode and the sender's and target's IPv4 addresses' last bytes.
struct ArpSummary {
  std::array<uint8_t, 6> source;
  uint8_t opcode;
  uint8_t sender;
  uint8_t target;
  bool operator==(const ArpSummary&) const = default;
};

std::vector<ArpSummary> summaries(const std::vector<Bytes>& frames) {
  std::vector<ArpSummary> out;
  for (const Bytes& frame : frames) {
    EXPECT_GE(frame.size(), 42u);
    if (frame.size() < 42) continue;
    ArpSummary summary = {};
    std::copy_n(frame.begin() + 6, 6, summary.source.begin());
    summary.opcode = frame[21];
    summary.sender = frame[31];
    summary.target = frame[41];
    out.push_back(summary);
  }
  return out;
}

// The broadcast request this host sends to verify 192.0.2.2's unsolicited answer.
Bytes verification_request() {
  Bytes frame(60, 0);
  std::fill_n(frame.begin(), 6, 0xFF);
  std::copy(kHostMac.begin(), kHostMac.end(), frame.begin() + 6);
  const Bytes arp = {0x08, 0x06, 0, 1, 0x08, 0, 6, 4, 0, 1};
  std::copy(arp.begin(), arp.end(), frame.begin() + 12);
  std::copy(kHostMac.begin(), kHostMac.end(), frame.begin() + 22);
  const Bytes addresses = {192, 0, 2, 10, 0, 0, 0, 0, 0, 0, 192, 0, 2, 2};
  std::copy(addresses.begin(), addresses.end(), frame.begin() + 28);
  return frame;
}

TEST(NphostReplayArpSpoofTest, SpoofingIsReportedAndDroppedAndAnUnsolicitedReplyVerified) {
  const testing_support::ScratchDir scratch;
  const Outcome outcome = replay(scratch, kExamples + "/policy/arp-spoof.json");
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  expect_one_report(outcome, "Denied");
  // The report's data names the address and the two stations that answered for it.
  EXPECT_EQ(lines_starting(outcome.out, "nphost: ARP spoofing: "),
            std::vector<std::string>{"nphost: ARP spoofing: 192.0.2.1 answered by 02:00:00:87:00:01, then by "
                                     "02:00:00:87:00:0b"});
  EXPECT_NE(outcome.out.find(" 2 blocked; "), std::string::npos) << outcome.out;
  // On the wire: the host's own request and the verification request.
  const std::vector<Bytes> wire = frames_of(scratch / "out" / "arp-spoof.wire.pcap");
  ASSERT_EQ(wire.size(), 2u);
  EXPECT_EQ(wire[1], verification_request());
  // At the stack: 192.0.2.1's answers, 192.0.2.2's answer to the verification, the request and the
  // reverse-ARP reply the detector leaves alone; neither the other station's answer nor the
  // unsolicited one.
  const std::array<uint8_t, 6> peer = {0x02, 0, 0, 0x87, 0, 0x01};
  const std::array<uint8_t, 6> other = {0x02, 0, 0, 0x87, 0, 0x02};
  const std::vector<ArpSummary> expected = {
      {peer, 2, 1, 10}, {peer, 2, 1, 10}, {other, 2, 2, 10}, {peer, 1, 1, 10}, {peer, 4, 1, 10}};
  EXPECT_EQ(summaries(frames_of(scratch / "out" / "arp-spoof.stack.pcap")), expected);
}

TEST(NphostReplayArpSpoofTest, WithReportsAloneEveryAnswerReachesTheStack) {
  const testing_support::ScratchDir scratch;
  const std::filesystem::path policy = scratch / "report-only.json";
  std::ofstream(policy) << R"({"ConfigInformation": {"active_features": 32},
  "CurrentServerPolicy": {"IDSConfig": {"intrusion_detection_on": true, "detector_enable_bits": 8,
    "enabled_action_mask": 15, "arp_request_lifetime_ms": 5000, "arp_spoofing_actions": 1,
    "unsolicited_arp_reply": 1}},
  "AccessRules": [{"rule_id": "{3C7E9A12-5B4D-4F86-A1E0-7D2C9B3F6E48}", "service": "NDIS_Sys", "class": 1,
    "directions": [0, 1, 2, 3], "action": "allow", "group": 1}]})";
  const Outcome outcome = replay(scratch, policy.string());
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  expect_one_report(outcome, "Allowed");
  EXPECT_NE(outcome.out.find(" 0 blocked; "), std::string::npos) << outcome.out;
  EXPECT_EQ(frames_of(scratch / "out" / "arp-spoof.wire.pcap").size(), 2u);
  const std::vector<ArpSummary> stack = summaries(frames_of(scratch / "out" / "arp-spoof.stack.pcap"));
  ASSERT_EQ(stack.size(), 7u);
  EXPECT_EQ(stack[2], (ArpSummary{kSpoofMac, 2, 1, 10})) << "the other station keeps its MAC";
}

}  // namespace replay_arp_spoof_test
