// nphost replay of each example policy that turns on the URL lists, the block page, the telemetry
// bases or the IP lists, over a request its own lists name: the drivers block it, and nphost has
// no note on the policy.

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
// "404 Not Found" in the capture, replayed under the example policy.
Outcome replay_request(const testing_support::ScratchDir& scratch, const Case& c) {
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
  return nphost_child::run_nphost(
      scratch, {"replay", "--host", host.string(), "--registry", NPHOST_EXAMPLES_DIR "/registry/base.reg", "--policy",
                NPHOST_EXAMPLES_DIR "/policy/" + std::string(c.policy), "--out", (scratch / "out").string(),
                capture.string()});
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

}  // namespace replay_example_policies_test
