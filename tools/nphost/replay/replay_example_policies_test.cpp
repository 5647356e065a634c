// nphost replay of each example policy that turns on the URL lists, the block page, the telemetry
// bases or the connections' IP lists, over a request its own lists name: the drivers block it, and
// nphost has no note on the policy. (ids.json's lists are the intrusion analyzer's, over frames:
// its tour scenario, examples/scenarios/ids.json, shows them act.)

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/captures/builders.h"
#include "testing/nphost/nphost_child_test_support.h"
#include "testing/support/scratch.h"

namespace replay_example_policies_test {

using nphost_child::lines_starting;
using nphost_child::Outcome;

struct Case {
  const char* policy;  // in examples/policy
  const char* peer;    // the server's address on the host's network
  const char* host;    // the request's Host line
  const char* path;
  const char* blocked_by;  // the block's cause on the conversation line
};

// The client's request for http://<host><path> from a web client host to the peer, answered
// "404 Not Found" in the capture, replayed under the policies given (the example policy's path
// when none is).
Outcome replay_request(const testing_support::ScratchDir& scratch, const Case& c,
                       std::vector<std::string> policies = {}) {
  if (policies.empty()) policies.push_back(NPHOST_EXAMPLES_DIR "/policy/" + std::string(c.policy));
  using capture_builders::Side;
  capture_builders::TcpConversation conversation(capture_builders::v4_ends(), capture_builders::kStartNs);
  conversation.handshake();
  conversation.data(Side::kClient, "GET " + std::string(c.path) + " HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n");
  conversation.data(Side::kServer, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  conversation.fin(Side::kClient);
  const std::filesystem::path capture = scratch / "request.pcap";
  capture_builders::write_capture(capture, capture_builders::Format::kPcap, captures::LinkType::kEthernet,
                                  conversation.fin(Side::kServer).frames());
  const std::filesystem::path host = scratch / "client.txt";
  std::ofstream(host) << "nic 1 mac 02-00-00-00-00-05 address 192.0.2.5\n"
                         "peer 198.51.100.20 as "
                      << c.peer
                      << " mac 02-00-00-00-00-80\n"
                         "process 3100 C:\\Windows\\System32\\curl.exe\n"
                         "endpoint tcp * process 3100\n";
  std::vector<std::string> arguments = {"replay", "--host", host.string(), "--registry",
                                        NPHOST_EXAMPLES_DIR "/registry/base.reg"};
  for (const std::string& policy : policies) arguments.insert(arguments.end(), {"--policy", policy});
  arguments.insert(arguments.end(), {"--out", (scratch / "out").string(), capture.string()});
  return nphost_child::run_nphost(scratch, arguments);
}

TEST(NphostReplayExamplePoliciesTest, EachExamplePolicyBlocksWhatItsOwnListsName) {
  const Case cases[] = {
      {"url_lists.json", "203.0.113.80", "example.com", "/private/report.html", "URL black list"},
      {"url_lists.json", "203.0.113.80", "www.ads.com", "/banner.gif", "URL black list"},
      {"block_page.json", "203.0.113.80", "blocked.example", "/private/page.html", "URL black list"},
      {"http_gate.json", "198.51.100.80", "blocked.example", "/private/page.html", "URL black list"},
      {"http_gate.json", "203.0.113.66", "www.example.com", "/", "IP black list"},
      {"telemetry.json", "203.0.113.80", "telemetry.example", "/upload", "telemetry"},
      {"telemetry.json", "192.0.2.20", "www.example.com", "/", "telemetry"},
      {"ip_lists_telemetry.json", "203.0.113.80", "eu.telemetry.example", "/upload", "telemetry"},
      {"ip_lists_telemetry.json", "192.0.2.66", "www.example.com", "/", "IP black list"},
      {"ip_lists.json", "203.0.113.9", "www.example.com", "/", "IP black list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.policy) + " " + c.peer + " " + c.host + c.path);
    const testing_support::ScratchDir scratch;
    const Outcome outcome = replay_request(scratch, c);
    ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
    EXPECT_EQ(outcome.err.find("note:"), std::string::npos) << outcome.err;
    const std::vector<std::string> conversations = lines_starting(outcome.out, "nphost: conversation ");
    ASSERT_EQ(conversations.size(), 1u) << outcome.out;
    EXPECT_NE(conversations[0].find(": blocked (" + std::string(c.blocked_by)), std::string::npos)
        << conversations[0];
    EXPECT_NE(conversations[0].find("to the peer 0 of "), std::string::npos) << conversations[0];
  }
}

// The notes weigh the configuration Corbel reads: the last policy's switches, with the bases every
// file given carries. A base another policy carries loads, and has no note.
TEST(NphostReplayExamplePoliciesTest, ANoteWeighsTheBasesOfEveryPolicyGiven) {
  const testing_support::ScratchDir scratch;
  const std::string switches_only = (scratch / "switches_only.json").string();
  std::ofstream(switches_only) << R"({"CurrentServerPolicy": {"IDSConfig": {"signature_intrusion_detection_on": true}}})";
  const std::string carries_base = NPHOST_EXAMPLES_DIR "/policy/pkt_signatures.json";
  const struct {
    std::vector<std::string> policies;
    bool noted;
  } cases[] = {
      {{switches_only}, true},
      {{carries_base, switches_only}, false},
  };
  const Case request = {"", "203.0.113.80", "www.example.com", "/", ""};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policies.size());
    const Outcome outcome = replay_request(scratch, request, c.policies);
    ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
    const std::string note = "nphost: note: " + switches_only + ": signature_intrusion_detection_on, packet_signatures_on";
    EXPECT_EQ(outcome.err.find(note) != std::string::npos, c.noted) << outcome.err;
    // The run's own count of the drivers' error lines agrees: the load fails only without the base.
    EXPECT_EQ(outcome.out.find("carries no PktSignatures") != std::string::npos, c.noted) << outcome.out;
  }
}

}  // namespace replay_example_policies_test
