// nphost replay over the recorded attacks (examples/captures/port-scan-syn.pcap,
// port-scan-connect.pcap, syn-flood.pcap, udp-flood.pcap and ddos.pcap) on the attacks' host
// (examples/hosts/attacks.txt: the target becomes the host, each loopback source a peer of its
// own) under the example policy of each detector.
//
// The frame at which a detector acts is found in the capture itself, by the detector's rule: the
// first SYN or probe to the distinct local port past the port-scan threshold; the first SYN from
// the host once it holds the SYN-flood threshold's number of SYN+ACKs nobody answered. Reporting
// alone lets every frame through; with the block action that frame and every later one of the
// attacker (both ways) are dropped.

#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "captures/capture_file.h"
#include "captures/frame.h"
#include "testing/nphost/nphost_child_test_support.h"
#include "testing/support/scratch.h"

namespace replay_attacks_test {

using nphost_child::file_text;
using nphost_child::lines_starting;
using nphost_child::Outcome;
using nphost_child::run_nphost;

const std::string kExamples = NPHOST_EXAMPLES_DIR;

// The attacker's recorded address and the address the host description gives it.
constexpr UINT8 kAttacker[4] = {127, 0, 0, 2};
const std::string kAttackerAsPeer = "198.51.100.2";
const std::string kHost = "192.0.2.10";

// The example policies' thresholds.
constexpr size_t kPortScanThreshold = 20;
constexpr size_t kSynFloodThreshold = 16;

struct Trigger {
  size_t frame = 0;  // from 0
  UINT16 local_port = 0;
  UINT16 remote_port = 0;
};

std::vector<captures::ParsedFrame> parsed_frames(const captures::Capture& capture) {
  std::vector<captures::ParsedFrame> frames;
  for (const captures::CapturedFrame& frame : capture.frames) {
    const auto parsed = captures::parse_frame(capture.link, frame.bytes);
    EXPECT_TRUE(parsed && parsed->tcp) << "frame " << frames.size() + 1;
    if (parsed) frames.push_back(*parsed);
  }
  return frames;
}

bool from_attacker(const captures::ParsedFrame& frame) {
  return frame.ip && frame.ip->source == captures::Address::v4(kAttacker[0], kAttacker[1], kAttacker[2], kAttacker[3]);
}

// The attacker's first packet to the distinct local port past the threshold.
Trigger port_scan_trigger(const std::vector<captures::ParsedFrame>& frames) {
  std::set<UINT16> ports;
  for (size_t n = 0; n < frames.size(); ++n) {
    const captures::ParsedFrame& frame = frames[n];
    if (!from_attacker(frame) || !frame.tcp) continue;
    ports.insert(frame.tcp->destination_port);
    if (ports.size() > kPortScanThreshold) return {n, frame.tcp->destination_port, frame.tcp->source_port};
  }
  ADD_FAILURE() << "the capture never crosses the threshold";
  return {};
}

// The attacker's first SYN while the threshold's number of the host's SYN+ACKs are unanswered (a
// FIN, RST or ACK of the attacker answers one).
Trigger syn_flood_trigger(const std::vector<captures::ParsedFrame>& frames) {
  std::set<std::pair<UINT16, UINT16>> half_open;  // {host port, attacker port}
  for (size_t n = 0; n < frames.size(); ++n) {
    const captures::TcpPart& tcp = *frames[n].tcp;
    if (!from_attacker(frames[n])) {
      if ((tcp.flags & (captures::kTcpSyn | captures::kTcpAck)) == (captures::kTcpSyn | captures::kTcpAck)) {
        half_open.insert({tcp.source_port, tcp.destination_port});
      }
    } else if ((tcp.flags & (captures::kTcpFin | captures::kTcpRst | captures::kTcpAck)) != 0) {
      half_open.erase({tcp.destination_port, tcp.source_port});
    } else if ((tcp.flags & captures::kTcpSyn) != 0 && half_open.size() >= kSynFloodThreshold) {
      return {n, tcp.destination_port, tcp.source_port};
    }
  }
  ADD_FAILURE() << "the capture never crosses the threshold";
  return {};
}

// The example policy with the detector's action replaced, in the scratch folder.
std::string policy_with_action(const testing_support::ScratchDir& scratch, const std::string& policy,
                               const std::string& field, int action) {
  std::string text = file_text(kExamples + "/policy/" + policy);
  const std::string written = "\"" + field + "\": 3";
  const size_t at = text.find(written);
  EXPECT_NE(at, std::string::npos) << policy << " has no " << written;
  if (at != std::string::npos) text.replace(at, written.size(), "\"" + field + "\": " + std::to_string(action));
  const std::string file = (scratch / policy).string();
  std::ofstream(file) << text;
  return file;
}

Outcome replay(const testing_support::ScratchDir& scratch, const std::string& policy, const std::string& capture,
               std::vector<std::string> more = {}) {
  std::vector<std::string> arguments = {"replay",
                                        "--policy",
                                        policy,
                                        "--host",
                                        kExamples + "/hosts/attacks.txt",
                                        "--registry",
                                        kExamples + "/registry/base.reg",
                                        "--out",
                                        (scratch / "out").string()};
  arguments.insert(arguments.end(), more.begin(), more.end());
  arguments.push_back(kExamples + "/captures/" + capture + ".pcap");
  return run_nphost(scratch, arguments);
}

struct Case {
  const char* capture;
  const char* policy;
  const char* actions_field;
  const char* service;
  Trigger (*trigger)(const std::vector<captures::ParsedFrame>&);
};

class NphostReplayAttackTest : public testing::TestWithParam<Case> {};

// Reported only: the event comes with the frame past the threshold, as its filter line shows, and
// every frame passes; with the block action as well the event is the only one, the attacker is
// blocked from that frame on.
TEST_P(NphostReplayAttackTest, TheDetectorActsAtTheFramePastItsThreshold) {
  const Case& c = GetParam();
  const captures::Capture capture = captures::read_capture(kExamples + "/captures/" + c.capture + ".pcap");
  const std::vector<captures::ParsedFrame> frames = parsed_frames(capture);
  ASSERT_EQ(frames.size(), capture.frames.size());
  const Trigger trigger = c.trigger(frames);
  const std::string event_line = "  audit: Loc=" + kHost + ":" + std::to_string(trigger.local_port) +
                                 " <- Rem=" + kAttackerAsPeer + ":" + std::to_string(trigger.remote_port) + " P=6 | " +
                                 c.service + " | Obj= | Subj=anonymous | Access=";
  const std::string frame_prefix = "nphost: frame " + std::to_string(trigger.frame + 1) + ": ";
  const std::string lists = std::string("nphost: ") + c.capture + ": ";

  for (const int action : {1, 3}) {
    SCOPED_TRACE("action " + std::to_string(action));
    const testing_support::ScratchDir scratch;
    const Outcome outcome =
        replay(scratch, policy_with_action(scratch, c.policy, c.actions_field, action), c.capture, {"--filter-lines"});
    ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
    // The first report is the frame past the threshold's, and the first of its kind goes out at once.
    std::vector<std::string> reported;
    for (const std::string& line : lines_starting(outcome.out, "nphost: frame ")) {
      if (line.find(std::string("report ") + c.service) != std::string::npos) reported.push_back(line);
    }
    ASSERT_FALSE(reported.empty()) << outcome.out;
    EXPECT_TRUE(reported.front().starts_with(frame_prefix)) << reported.front();
    const std::vector<std::string> audit = lines_starting(outcome.out, "  audit: ");
    ASSERT_FALSE(audit.empty()) << outcome.out;
    EXPECT_TRUE(audit.front().starts_with(event_line + (action == 1 ? "Allowed" : "Denied"))) << audit.front();
    // Each conversation of the attack is a SYN the host has no endpoint for: none plays, each counts untracked.
    const size_t conversations = lines_starting(outcome.out, "nphost: conversation ").size();
    ASSERT_GT(conversations, 0u) << outcome.out;
    EXPECT_EQ(lines_starting(outcome.out, "  conversations "),
              std::vector<std::string>{"  conversations        0 tracked of " + std::to_string(conversations)});
    const std::vector<std::string> tally = lines_starting(outcome.out, lists);
    ASSERT_EQ(tally.size(), 1u) << outcome.out;
    if (action == 1) {
      EXPECT_NE(tally[0].find(" 0 blocked; 0 packet(s) dropped"), std::string::npos) << tally[0];
      EXPECT_EQ(lines_starting(outcome.out, "nphost: intrusion detection: "),
                std::vector<std::string>{"nphost: intrusion detection: 0 host(s) blocked, 0 blocked now"});
    } else {
      EXPECT_EQ(reported.size(), 1u) << outcome.out;
      EXPECT_EQ(audit.size(), 1u) << outcome.out;
      const size_t dropped = frames.size() - trigger.frame;
      EXPECT_NE(
          tally[0].find(" " + std::to_string(dropped) + " blocked; " + std::to_string(dropped) + " packet(s) dropped"),
          std::string::npos)
          << tally[0];
      EXPECT_EQ(lines_starting(outcome.out, "nphost: intrusion detection: "),
                std::vector<std::string>{"nphost: intrusion detection: 1 host(s) blocked, 1 blocked now"});
      const std::string log = file_text(scratch / "out" / "drivers.log");
      EXPECT_NE(log.find("| info | Attacker blocked by IPS (action: 3)"), std::string::npos);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Recorded, NphostReplayAttackTest,
    testing::Values(Case{"port-scan-syn", "port_scan.json", "port_scan_actions", "N_IPS_PortScan", port_scan_trigger},
                    Case{"port-scan-connect", "port_scan.json", "port_scan_actions", "N_IPS_PortScan",
                         port_scan_trigger},
                    Case{"syn-flood", "syn_flood.json", "syn_flood_actions", "N_IPS_SYNFlood", syn_flood_trigger}),
    [](const testing::TestParamInfo<Case>& info) {
      std::string name = info.param.capture;
      for (char& c : name) {
        if (c == '-') c = '_';
      }
      return name;
    });

// The floods the DoS and DDoS detectors count: every frame reaches the access check with the
// direction word they need (the attackers' packets inbound, the host's SYN+ACKs its replies),
// and the replays end clean.
TEST(NphostReplayFloodTest, EveryFrameReachesTheAccessCheckInItsDirection) {
  struct Flood {
    const char* capture;
    const char* policy;
  };
  for (const Flood& flood : {Flood{"udp-flood", "dos.json"}, Flood{"ddos", "ddos.json"}}) {
    SCOPED_TRACE(flood.capture);
    const captures::Capture capture = captures::read_capture(kExamples + "/captures/" + flood.capture + ".pcap");
    const testing_support::ScratchDir scratch;
    const Outcome outcome = replay(scratch, kExamples + "/policy/" + flood.policy, flood.capture, {"--filter-lines"});
    ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
    const std::vector<std::string> lines = lines_starting(outcome.out, "nphost: frame ");
    ASSERT_EQ(lines.size(), capture.frames.size()) << outcome.out;
    for (size_t n = 0; n < lines.size(); ++n) {
      const auto parsed = captures::parse_frame(capture.link, capture.frames[n].bytes);
      ASSERT_TRUE(parsed && parsed->ip) << "frame " << n + 1;
      const bool inbound = parsed->ip->destination == captures::Address::v4(127, 0, 0, 1);
      EXPECT_TRUE(lines[n].starts_with("nphost: frame " + std::to_string(n + 1) + ": FastMatch filter; " +
                                       (inbound ? "in; " : "out reply; ")))
          << lines[n];
    }
    EXPECT_EQ(lines_starting(outcome.out, "nphost: no pool block left").size(), 1u) << outcome.out;
  }
}

// The UDP flood under the DoS detector (100 packets in 1 s, report and slow down; all 250 datagrams
// come within 0.32 s): the 101st gives the event; the slowdown drops at random up to the 199th
// (a level of (total - 100) / 100 in 128ths) and every datagram from the 200th on (level 128).
TEST(NphostReplayFloodTest, TheDoSDetectorReportsAndSlowsTheFloodDown) {
  const testing_support::ScratchDir scratch;
  const Outcome outcome = replay(scratch, kExamples + "/policy/dos.json", "udp-flood",
                                 {"--filter-lines", "--registry", kExamples + "/registry/gatrel_dbg.reg"});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  const std::vector<std::string> lines = lines_starting(outcome.out, "nphost: frame ");
  ASSERT_EQ(lines.size(), 250u) << outcome.out;
  size_t dropped = 0;
  for (size_t n = 0; n < lines.size(); ++n) {
    const std::string prefix = "nphost: frame " + std::to_string(n + 1) + ": FastMatch filter; in; ";
    const bool drop = lines[n].ends_with("drop 0xC0000001");
    dropped += drop ? 1 : 0;
    if (n + 1 <= 100) EXPECT_EQ(lines[n], prefix + "permit");
    if (n + 1 == 101) EXPECT_TRUE(lines[n].starts_with(prefix + "report N_IPS_DoS allowed; ")) << lines[n];
    if (n + 1 >= 200) EXPECT_TRUE(drop) << lines[n];
  }
  EXPECT_GE(dropped, 51u);
  EXPECT_LE(dropped, 150u);
  const std::vector<std::string> audit = lines_starting(outcome.out, "  audit: ");
  ASSERT_FALSE(audit.empty()) << outcome.out;
  EXPECT_TRUE(audit.front().starts_with("  audit: Loc=" + kHost + ":9999 <- Rem=" + kAttackerAsPeer +
                                        ":40000 P=17 | N_IPS_DoS | Obj= | Subj=anonymous | Access=Allowed"))
      << audit.front();
  EXPECT_EQ(lines_starting(outcome.out, "nphost: intrusion detection: "),
            std::vector<std::string>{"nphost: intrusion detection: 0 host(s) blocked, 0 blocked now, " +
                                     std::to_string(dropped) + " packet(s) dropped by the slowdown"});
  EXPECT_EQ(lines_starting(outcome.out, "nphost: udp-flood: "),
            std::vector<std::string>{"nphost: udp-flood: 0 list(s) passed untouched, " + std::to_string(250 - dropped) +
                                     " absorbed and re-injected (" + std::to_string(250 - dropped) +
                                     " frame(s) out again), " + std::to_string(dropped) + " blocked; " +
                                     std::to_string(dropped) + " packet(s) dropped"});
}

// SYNs from twelve sources under the DDoS detector (10 hosts, report and drop): the first packet
// of the eleventh source to send gives the event; from there on every packet of a flagged source
// is dropped, and the host's SYN+ACKs pass.
TEST(NphostReplayFloodTest, TheDDoSDetectorActsFromTheSourcePastItsThreshold) {
  const captures::Capture capture = captures::read_capture(kExamples + "/captures/ddos.pcap");
  const testing_support::ScratchDir scratch;
  const Outcome outcome = replay(scratch, kExamples + "/policy/ddos.json", "ddos", {"--filter-lines"});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  const std::vector<std::string> lines = lines_starting(outcome.out, "nphost: frame ");
  ASSERT_EQ(lines.size(), capture.frames.size()) << outcome.out;
  std::set<captures::Address> sources;
  std::optional<size_t> trigger;
  std::string event_line;
  for (size_t n = 0; n < lines.size(); ++n) {
    const auto parsed = captures::parse_frame(capture.link, capture.frames[n].bytes);
    ASSERT_TRUE(parsed && parsed->ip && parsed->tcp) << "frame " << n + 1;
    const std::string prefix = "nphost: frame " + std::to_string(n + 1) + ": FastMatch filter; ";
    if (parsed->ip->destination != captures::Address::v4(127, 0, 0, 1)) {
      EXPECT_EQ(lines[n], prefix + "out reply; permit");
      continue;
    }
    sources.insert(parsed->ip->source);
    if (!trigger && sources.size() > 10) {
      trigger = n;
      EXPECT_EQ(lines[n], prefix + "in; report N_IPS_DDoS denied; drop 0xC0000001");
      event_line = "  audit: Loc=" + kHost + ":8081 <- Rem=198.51.100." + std::to_string(parsed->ip->source.bytes[3]) +
                   ":" + std::to_string(parsed->tcp->source_port) +
                   " P=6 | N_IPS_DDoS | Obj= | Subj=anonymous | Access=Denied";
    } else {
      EXPECT_EQ(lines[n], prefix + (trigger ? "in; drop 0xC0000001" : "in; permit"));
    }
  }
  ASSERT_TRUE(trigger) << "the capture has no eleventh source";
  const std::vector<std::string> audit = lines_starting(outcome.out, "  audit: ");
  ASSERT_FALSE(audit.empty()) << outcome.out;
  EXPECT_TRUE(audit.front().starts_with(event_line)) << audit.front();
}

}  // namespace replay_attacks_test
