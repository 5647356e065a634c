// nphost replay of the HTTP captures through the HTTP gate and the IP black-list stream handler
// with the example HTTP policy (examples/policy/http_gate.json): the black-listed request answered
// with the block page, the black-listed peer turned away at the connect, the signatures inside
// gzip and chunked answers; and, with nothing denied, every byte delivered.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "testing/captures/builders.h"
#include "testing/captures/tshark.h"
#include "testing/nphost/nphost_child_test_support.h"
#include "testing/nphost/output_capture_test_support.h"
#include "testing/support/scratch.h"

namespace replay_http_gate_test {

using nphost_child::lines_starting;
using nphost_child::Outcome;

// The conversation line of the host port given.
std::string conversation_of(const std::string& out, const std::string& host_end) {
  for (const std::string& line : lines_starting(out, "nphost: conversation ")) {
    if (line.find(" " + host_end + " ") != std::string::npos) return line;
  }
  return "";
}

// The policy of the JSON text, written to <name>.json in the scratch directory and compiled; its
// path, or empty (and a failure) when sd87c refuses it.
std::string compiled_policy(const testing_support::ScratchDir& scratch, const std::string& name,
                            const std::string& json) {
  std::ofstream(scratch / (name + ".json")) << json;
  const std::string policy = (scratch / (name + ".reg")).string();
  const std::string command =
      std::string(SD87C_PATH) + " compile " + (scratch / (name + ".json")).string() + " -o " + policy + " > /dev/null";
  if (std::system(command.c_str()) == 0) return policy;
  ADD_FAILURE() << "sd87c failed: " << command;
  return "";
}

// A policy with the HTTP gate on that only reports URL black-list hits, its black list given as
// the JSON of `url_black`, compiled as <name>.
std::string reporting_policy(const testing_support::ScratchDir& scratch, const std::string& name,
                             const std::string& url_black) {
  return compiled_policy(scratch, name, R"({
  "CurrentServerPolicy": {"IDSConfig": {
    "signature_intrusion_detection_on": true, "inspection_flags": 29, "http_port_ranges": ["80-80", "8888-8888"],
    "url_list_flags": 7, "url_list_actions": 1}},
  "url_black": )" + url_black + "\n}\n");
}

Outcome replay(const testing_support::ScratchDir& scratch, const std::string& policy, const std::string& capture,
               const std::string& host, const char* chunking = "captured") {
  return nphost_child::replay_examples(scratch, policy, host, {capture}, chunking);
}

// The request for http://blocked.example:8080/private/page.html is answered by the drivers: the
// client gets the 403 header, the page and the end, the server never sees the request. The peer
// of the IP black list is turned away at the connect, and the chunked answer a signature names
// resets its connection; each is reported once and counted.
TEST(NphostReplayHttpGateTest, TheBlockPageReachesTheClientAndTheListedPeerIsTurnedAway) {
  const testing_support::ScratchDir scratch;
  const std::string policy = nphost_child::compiled_example_policy(scratch, "http_gate.json");
  ASSERT_FALSE(policy.empty());
  // The pipelined connection's second answer holds the text of a signature, and a body is
  // checked a piece at a time: the captured segment holds the text whole, and so does a later piece
  // at random:7, whose first bytes pass before it; one byte a piece never does (nor is the answer
  // then recognised as one: a later answer must begin a piece of more than 4 bytes).
  struct Chunking {
    const char* name;
    const char* pipelined;  // the end of the pipelined connection's line
    bool signature_found;
  };
  const Chunking chunkings[] = {
      {"captured",
       ": blocked (signature: \"assembled page served\", {5A0C1E20-7B31-4C42-9D53-6E7F80920002}); reset; held 0.000 "
       "s; to the peer 121 of 121 byte(s); to the application 2820 of 3079 byte(s)",
       true},
      {"bytes",
       ": closed; held 0.000 s; to the peer 121 of 121 byte(s), FIN; to the application 3079 of 3079 byte(s), FIN",
       false},
      {"random:7",
       ": blocked (signature: \"assembled page served\", {5A0C1E20-7B31-4C42-9D53-6E7F80920002}); reset; held 0.000 "
       "s; to the peer 121 of 121 byte(s); to the application 2985 of 3079 byte(s)",
       true},
  };
  for (const Chunking& c : chunkings) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = replay(scratch, policy, "http-gate", "http-gate", c.name);
    ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
    // Each block says why, from the report the drivers made; the block page is counted apart from
    // the captured answer it stands in for.
    const std::string blocked = conversation_of(outcome.out, "192.0.2.5:40258");
    EXPECT_TRUE(blocked.ends_with(
        ": blocked (URL black list: http://blocked.example:8080/private/page.html, entry \"private area\" \"not for "
        "this host\"); closed; held 0.000 s; to the peer 0 of 101 byte(s), FIN; to the application 0 of 308 byte(s), "
        "block page of 330 byte(s) in place of 308, FIN"))
        << blocked;
    const std::string listed = conversation_of(outcome.out, "192.0.2.5:36060");
    EXPECT_NE(listed.find("-> 203.0.113.66:80"), std::string::npos) << listed;
    EXPECT_TRUE(
        listed.ends_with(": blocked (IP black list: list \"blocked peers\" \"known bad hosts\"); held 0.000 s; to the "
                         "peer 0 of 87 byte(s); to the application 0 of 2820 byte(s)"))
        << listed;
    for (const char* end : {"192.0.2.5:40236", "192.0.2.5:40240", "192.0.2.5:60388", "192.0.2.5:40254"}) {
      const std::string line = conversation_of(outcome.out, end);
      EXPECT_NE(line.find(": closed; "), std::string::npos) << line;
      EXPECT_EQ(line.find(" 0 of "), std::string::npos) << line;
    }
    const std::string pipelined = conversation_of(outcome.out, "192.0.2.5:40224");
    EXPECT_TRUE(pipelined.ends_with(c.pipelined)) << pipelined;
    std::vector<std::string> expected;
    if (c.signature_found) expected.push_back("Loc=192.0.2.5:40224 <r Rem=198.51.100.80:80 P=6 | NDIS_SigIDS | Obj= | "
                                              "Subj=anonymous | Access=Denied | OptNumData=256 ");
    expected.push_back("Loc=192.0.2.5:40258 -> Rem=198.51.100.80:80 P=6 | NDIS_SigIDS | Obj= | Subj=anonymous | "
                       "Access=Denied | OptNumData=2048 ");
    expected.push_back("Loc=192.0.2.5:36060 -> Rem=203.0.113.66:80 P=6 | NDIS_SigIDS | Obj= | Subj=anonymous | "
                       "Access=Denied | OptNumData=1024 ");
    const std::vector<std::string> audits = lines_starting(outcome.out, "  audit: ");
    ASSERT_EQ(audits.size(), expected.size()) << outcome.out;
    for (size_t i = 0; i < audits.size(); ++i) EXPECT_NE(audits[i].find(expected[i]), std::string::npos) << audits[i];
    const std::string reports = std::to_string(expected.size());
    EXPECT_EQ(lines_starting(outcome.out, "nphost: stream reports: "),
              std::vector<std::string>{"nphost: stream reports: " + reports + ", detections " + reports});
    EXPECT_TRUE(outcome.out.ends_with("nphost: no pool block left\nnphost: done\n")) << outcome.out;

    const std::filesystem::path stack = scratch / "out" / "http-gate.stack.pcap";
    const std::string answer = output_capture_test::payload_between(stack, 80, 40258);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 Forbidden\r\n")) << answer;
    EXPECT_NE(answer.find("<h1>Access denied</h1><p>The address "), std::string::npos) << answer;
    EXPECT_NE(answer.find("blocked.example"), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with(" is on the list of blocked sites.</p></body></html>")) << answer;
    EXPECT_EQ(output_capture_test::payload_between(scratch / "out" / "http-gate.wire.pcap", 40258, 80), "");
    output_capture_test::expect_clean_for_tshark(stack);
    if (std::system("command -v tshark > /dev/null 2>&1") == 0) {
      const std::string fields = (scratch / "tshark.txt").string();
      const std::string command = "tshark -r " + stack.string() +
                                  " -Y 'http.response.code == 403' -T fields -e tcp.dstport -e http.response.code "
                                  "-e http.content_type > " +
                                  fields + " 2>/dev/null";
      ASSERT_EQ(std::system(command.c_str()), 0);
      EXPECT_EQ(nphost_child::file_text(fields), "40258\t403\ttext/html; charset=UTF-8\n");
    }
  }
}

// The shipped image tells nphost no reports: each block is still said from what the drivers did
// to the stream, the block page counted apart from the captured answer it stands in for, and the
// signature's dropped connection blocked too.
TEST(NphostReplayHttpGateTest, TheShippedImagesBlocksAreSaidFromTheDriversAnswer) {
  const testing_support::ScratchDir scratch;
  const std::string policy = nphost_child::compiled_example_policy(scratch, "http_gate.json");
  ASSERT_FALSE(policy.empty());
  const std::string examples = NPHOST_EXAMPLES_DIR;
  const Outcome outcome = nphost_child::run_nphost(
      scratch, {"replay", "--policy", policy, "--gatrel", NPHOST_SHIPPED_GATREL, "--host",
                examples + "/hosts/http-gate.txt", "--registry", examples + "/registry/base.reg", "--out",
                (scratch / "out").string(), "--events", (scratch / "events.jsonl").string(),
                examples + "/captures/http-gate.pcap"});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  const std::string page = conversation_of(outcome.out, "192.0.2.5:40258");
  EXPECT_TRUE(page.ends_with(": blocked; closed; held 0.000 s; to the peer 0 of 101 byte(s), FIN; to the application 0 "
                             "of 308 byte(s), block page of 330 byte(s) in place of 308, FIN"))
      << page;
  const std::string signature = conversation_of(outcome.out, "192.0.2.5:40224");
  EXPECT_NE(signature.find(": blocked; reset; held "), std::string::npos) << signature;
  const std::string passed = conversation_of(outcome.out, "192.0.2.5:40236");
  EXPECT_NE(passed.find(": closed; held "), std::string::npos) << passed;
  std::ifstream in(scratch / "events.jsonl");
  for (std::string line; std::getline(in, line);) {
    const nlohmann::json event = nlohmann::json::parse(line);
    if (event["event"] != "conversation" || event["local"] != "192.0.2.5:40258") continue;
    EXPECT_EQ(event["to_application"].value("block_page", 0), 330) << line;
    EXPECT_FALSE(event.contains("blocked_by")) << line;
  }
}

// The conversation events carry why each was blocked and the block page apart, their other fields
// as before.
TEST(NphostReplayHttpGateTest, ABlockedConversationsEventSaysWhy) {
  const testing_support::ScratchDir scratch;
  const std::string policy = nphost_child::compiled_example_policy(scratch, "http_gate.json");
  ASSERT_FALSE(policy.empty());
  const std::string examples = NPHOST_EXAMPLES_DIR;
  const Outcome outcome = nphost_child::run_nphost(
      scratch, {"replay", "--policy", policy, "--host", examples + "/hosts/http-gate.txt", "--registry",
                examples + "/registry/base.reg", "--out", (scratch / "out").string(), "--events",
                (scratch / "events.jsonl").string(), examples + "/captures/http-gate.pcap"});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  std::map<std::string, nlohmann::json> by_local;
  std::ifstream in(scratch / "events.jsonl");
  for (std::string line; std::getline(in, line);) {
    const nlohmann::json event = nlohmann::json::parse(line);
    if (event["event"] == "conversation") by_local[event["local"]] = event;
  }
  struct Case {
    const char* local;
    const char* verdict;
    const char* blocked_by;  // null: no such field
    const char* block_report;
  };
  const Case cases[] = {
      {"192.0.2.5:40258", "closed", "URL black list",
       "http://blocked.example:8080/private/page.html, entry \"private area\" \"not for this host\""},
      {"192.0.2.5:36060", "blocked", "IP black list", "list \"blocked peers\" \"known bad hosts\""},
      {"192.0.2.5:40224", "reset", "signature", "\"assembled page served\", {5A0C1E20-7B31-4C42-9D53-6E7F80920002}"},
      {"192.0.2.5:40236", "closed", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local);
    ASSERT_TRUE(by_local.contains(c.local));
    const nlohmann::json& event = by_local[c.local];
    EXPECT_EQ(event["verdict"], c.verdict);
    EXPECT_EQ(event.contains("blocked_by"), c.blocked_by != nullptr) << event;
    if (c.blocked_by != nullptr) {
      EXPECT_EQ(event["blocked_by"], c.blocked_by);
      EXPECT_EQ(event["block_report"], c.block_report);
    }
  }
  const nlohmann::json& paged = by_local["192.0.2.5:40258"]["to_application"];
  EXPECT_EQ(paged, (nlohmann::json{{"delivered", 330}, {"carried", 308}, {"end", "FIN"}, {"block_page", 330}}));
  EXPECT_FALSE(by_local["192.0.2.5:40224"]["to_application"].contains("block_page"));
}

// Gzip and chunking undone: the example page's signature is found inside the gzip-encoded, chunked
// answer of the first conversation of http.pcap, which it resets; the other conversations pass.
TEST(NphostReplayHttpGateTest, ASignatureIsFoundInsideAGzipChunkedAnswer) {
  const testing_support::ScratchDir scratch;
  const std::string policy = nphost_child::compiled_example_policy(scratch, "http_gate.json");
  ASSERT_FALSE(policy.empty());
  const Outcome outcome = replay(scratch, policy, "http", "http");
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  const std::vector<std::string> conversations = lines_starting(outcome.out, "nphost: conversation ");
  ASSERT_EQ(conversations.size(), 3u) << outcome.out;
  EXPECT_NE(conversations[0].find(": blocked (signature: \"example page served\", "
                                  "{5A0C1E20-7B31-4C42-9D53-6E7F80920001}); reset; "),
            std::string::npos)
      << conversations[0];
  const std::vector<std::string> audits = lines_starting(outcome.out, "  audit: ");
  ASSERT_FALSE(audits.empty()) << outcome.out;
  EXPECT_NE(audits[0].find("Loc=192.0.2.5:44282 <r Rem=198.51.100.80:80 P=6 | NDIS_SigIDS |"), std::string::npos)
      << audits[0];
}

// With the gate on and nothing denied (URL hits only reported, no IP list, no signature), every
// HTTP capture replays whole, FIN included, and the black-listed URL is reported allowed.
TEST(NphostReplayHttpGateTest, WithNothingDeniedEveryByteIsDelivered) {
  const testing_support::ScratchDir scratch;
  const std::string policy = reporting_policy(scratch, "report_only", R"(
    {"name": "reported", "compressed": false, "information": [["private area", "reported"]],
     "rules": [{"suffix": "example", "domain": "blocked", "mode": 0, "path": "/private", "path_bits": 8,
                "information": 0}]})");
  ASSERT_FALSE(policy.empty());
  for (const auto& [capture, host] :
       std::vector<std::pair<const char*, const char*>>{{"http-gate", "http-gate"}, {"http", "http"}}) {
    SCOPED_TRACE(capture);
    const Outcome outcome = replay(scratch, policy, capture, host, "random:7");
    ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
    const std::vector<std::string> conversations = lines_starting(outcome.out, "nphost: conversation ");
    ASSERT_FALSE(conversations.empty());
    for (const std::string& line : conversations) {
      const std::regex whole(
          R"(closed; held 0.000 s; to the peer (\d+) of \1 byte\(s\), FIN; to the application (\d+) of \2 byte\(s\), FIN$)");
      EXPECT_TRUE(std::regex_search(line, whole)) << line;
    }
    const std::vector<std::string> audits = lines_starting(outcome.out, "  audit: ");
    const size_t expected = std::string(capture) == "http-gate" ? 1 : 0;
    ASSERT_EQ(audits.size(), expected) << outcome.out;
    if (expected != 0) {
      EXPECT_NE(audits[0].find("Loc=192.0.2.5:40258 -> Rem=198.51.100.80:80 P=6 | NDIS_SigIDS | Obj= | "
                               "Subj=anonymous | Access=Allowed | OptNumData=2048 "),
                std::string::npos)
          << audits[0];
    }
  }
}

// Each request is checked against the URL lists once: with a black list that names every URL of
// the capture's server, only reported, the two pipelined GETs give two reports on their
// connection, the chunked upload and the POST that waits for "100 Continue" one each, as does
// every other single request, however the segments cut them.
TEST(NphostReplayHttpGateTest, EachRequestIsCheckedOnce) {
  const testing_support::ScratchDir scratch;
  const std::string policy = reporting_policy(scratch, "every_url", R"(
    {"name": "every page", "compressed": false, "information": [["any page", "reported"]],
     "rules": [{"suffix": "1", "domain": "127.0.0", "mode": 0, "path": "/", "path_bits": 16, "information": 0},
               {"suffix": "example", "domain": "blocked", "mode": 0, "path": "/", "path_bits": 16,
                "information": 0}]})");
  ASSERT_FALSE(policy.empty());
  struct Case {
    const char* end;
    const char* exchange;
    size_t requests;
  };
  const Case cases[] = {
      {"192.0.2.5:40224", "two GETs pipelined", 2},
      {"192.0.2.5:40236", "a chunked upload", 1},
      {"192.0.2.5:40240", "a POST with 100-continue", 1},
      {"192.0.2.5:60388", "a GET in absolute form through the proxy", 1},
      {"192.0.2.5:40254", "a GET", 1},
      {"192.0.2.5:40258", "the GET of the listed page", 1},
  };
  for (const char* chunking : {"captured", "random:7", "bytes"}) {
    SCOPED_TRACE(chunking);
    const Outcome outcome = replay(scratch, policy, "http-gate", "http-gate", chunking);
    ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
    const std::vector<std::string> audits = lines_starting(outcome.out, "  audit: ");
    size_t total = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.exchange);
      const size_t reports =
          static_cast<size_t>(std::count_if(audits.begin(), audits.end(), [&](const std::string& line) {
            return line.find("Loc=" + std::string(c.end) + " -> ") != std::string::npos &&
                   line.find("| Access=Allowed | OptNumData=2048 ") != std::string::npos;
          }));
      EXPECT_EQ(reports, c.requests) << outcome.out;
      total += c.requests;
    }
    EXPECT_EQ(audits.size(), total) << outcome.out;
    EXPECT_EQ(lines_starting(outcome.out, "nphost: stream reports: "),
              std::vector<std::string>{"nphost: stream reports: " + std::to_string(total) + ", detections " +
                                       std::to_string(total)});
    EXPECT_TRUE(outcome.out.ends_with("nphost: no pool block left\nnphost: done\n")) << outcome.out;
  }
}

// The request for the page the example policy black-lists.
const std::string kListedRequest = "GET /private/page.html HTTP/1.1\r\nHost: blocked.example\r\n\r\n";

// The client's side of a conversation: its segments, and whether its FIN comes before the
// server's answer.
struct ClientSide {
  std::vector<std::string> segments;
  bool ends_first = false;
};

// Each client side in a conversation of its own (the i-th from the client port of v4_ends(i)),
// answered "404 Not Found", written to requests.pcap with capture builders and replayed under the
// policy with the chunking given.
Outcome replay_clients(const testing_support::ScratchDir& scratch, const std::string& policy,
                       const std::vector<ClientSide>& clients, const char* chunking = "captured") {
  using capture_builders::Side;
  std::vector<std::vector<captures::CapturedFrame>> conversations;
  for (size_t i = 0; i < clients.size(); ++i) {
    capture_builders::TcpConversation conversation(capture_builders::v4_ends(static_cast<UINT8>(i)),
                                                   capture_builders::kStartNs + i * 100'000'000);
    conversation.handshake();
    for (const std::string& segment : clients[i].segments) conversation.data(Side::kClient, segment);
    if (clients[i].ends_first) conversation.fin(Side::kClient);
    conversation.data(Side::kServer, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    if (!clients[i].ends_first) conversation.fin(Side::kClient);
    conversations.push_back(conversation.fin(Side::kServer).frames());
  }
  const std::filesystem::path capture = scratch / "requests.pcap";
  capture_builders::write_capture(capture, capture_builders::Format::kPcap, captures::LinkType::kEthernet,
                                  capture_builders::merged(conversations));
  const std::filesystem::path host = scratch / "client.txt";
  std::ofstream(host) << "nic 1 mac 02-00-00-00-00-05 address 192.0.2.5\n"
                         "peer 198.51.100.20 as 198.51.100.80 mac 02-00-00-00-00-80\n"
                         "process 3100 C:\\Windows\\System32\\curl.exe\n"
                         "endpoint tcp * process 3100\n";
  return nphost_child::run_nphost(scratch, {"replay", "--host", host.string(), "--registry",
                                            NPHOST_EXAMPLES_DIR "/registry/base.reg", "--policy", policy, "--chunking",
                                            chunking, "--out", (scratch / "out").string(), capture.string()});
}

// The first `count` clients were each answered with the block page and reported once; of what
// they sent only the bytes in front of the page's request (the last "GET " before its path) may
// have reached the server.
void expect_answered(const Outcome& outcome, const testing_support::ScratchDir& scratch,
                     const std::vector<ClientSide>& clients, size_t count) {
  const std::filesystem::path stack = scratch / "out" / "requests.stack.pcap";
  for (size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    std::string sent;
    for (const std::string& segment : clients[i].segments) sent += segment;
    const size_t page_request = sent.rfind("GET ", sent.rfind("/private/"));
    const UINT16 port = capture_builders::v4_ends(static_cast<UINT8>(i)).client_port;
    const std::string line = conversation_of(outcome.out, "192.0.2.5:" + std::to_string(port));
    std::smatch peer;
    if (!std::regex_search(line, peer, std::regex(R"(\); closed; held 0.000 s; to the peer (\d+) of (\d+) byte)"))) {
      ADD_FAILURE() << "not answered: " << line;
      continue;
    }
    EXPECT_EQ(peer[2], std::to_string(sent.size()));
    EXPECT_LE(std::stoul(peer[1]), page_request) << line;
    EXPECT_EQ(output_capture_test::payload_between(scratch / "out" / "requests.wire.pcap", port, 80).find("/private/"),
              std::string::npos);
    const std::string answer = output_capture_test::payload_between(stack, 80, port);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 Forbidden\r\n")) << answer;
    EXPECT_NE(answer.find("<h1>Access denied</h1>"), std::string::npos) << answer;
  }
  const std::vector<std::string> audits = lines_starting(outcome.out, "  audit: ");
  EXPECT_EQ(audits.size(), count) << outcome.out;
  for (const std::string& audit : audits) {
    EXPECT_NE(audit.find("| NDIS_SigIDS | Obj= | Subj=anonymous | Access=Denied | OptNumData=2048 "), std::string::npos)
        << audit;
  }
  const std::string reports = std::to_string(count);
  EXPECT_EQ(lines_starting(outcome.out, "nphost: stream reports: "),
            std::vector<std::string>{"nphost: stream reports: " + reports + ", detections " + reports});
  EXPECT_TRUE(outcome.out.ends_with("nphost: no pool block left\nnphost: done\n")) << outcome.out;
}

// Requests as a server reads them, each in a capture's conversation of its own and each asking for
// the page the example policy black-lists: a blank after the Host line's host, headers that end
// with bare line feeds (the listed request behind a harmless one in the same segment too), a
// request side that the client ends while a header without its blank line is held, empty lines in
// front of a request. The drivers answer each with the block page, and none of it reaches the
// server.
TEST(NphostReplayHttpGateTest, RequestsAreReadAsTheServerWouldReadThem) {
  const std::vector<ClientSide> clients = {
      // A blank after the host.
      {{"GET /private/page.html HTTP/1.1\r\nHost: blocked.example \r\n\r\n"}},
      // Bare line feeds.
      {{"GET /private/page.html HTTP/1.1\nHost: blocked.example\n\n"}},
      // Behind bare line feeds.
      {{"GET /index.html HTTP/1.1\nHost: blocked.example\n\n" + kListedRequest}},
      // HTTP/0.9 in absolute form, then the client's end.
      {{"GET http://blocked.example/private/page.html\r\n"}, true},
      // No blank line, then the client's end.
      {{"GET /private/page.html HTTP/1.1\r\nHost: blocked.example\r\n"}, true},
      // Empty lines first.
      {{"\r\n\r\n" + kListedRequest}},
      // Behind an empty line.
      {{"GET /index.html HTTP/1.1\r\nHost: blocked.example\r\n\r\n\r\n" + kListedRequest}},
  };
  const testing_support::ScratchDir scratch;
  const Outcome outcome = replay_clients(scratch, nphost_child::compiled_example_policy(scratch, "http_gate.json"), clients);
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  expect_answered(outcome, scratch, clients, clients.size());
}

// A request begins where the body its header declares ends: the page's request behind a POST whose
// body begins with a request line (a false header that would end in it), behind bodies of
// Content-Length and chunked coding in the same segment, and as the last of 450 pipelined
// requests in 1400-byte segments, is answered with the block page, as captured and one byte a
// segment; a POST whose body is the page's request passes whole.
TEST(NphostReplayHttpGateTest, ARequestBeginsWhereTheBodyBeforeItEnds) {
  const std::string post = "POST /form HTTP/1.1\r\nHost: a.example\r\n";
  std::string pipelined;
  for (int i = 0; i < 449; ++i) {
    pipelined += "GET /page-" + std::to_string(i) + ".html HTTP/1.1\r\nHost: a.example\r\n\r\n";
  }
  pipelined += kListedRequest;
  std::vector<std::string> segments;
  for (size_t at = 0; at < pipelined.size(); at += 1400) segments.push_back(pipelined.substr(at, 1400));
  const std::vector<ClientSide> clients = {
      {{post + "Content-Length: 37\r\n\r\nGET / HTTP/1.1\r\nHost: a.example\r\nX: y" + kListedRequest}},
      {{post + "Content-Length: 39\r\n\r\n\r\nGET / HTTP/1.1\r\nHost: a.example\r\nX: y" + kListedRequest}},
      {{post + "Content-Length: 5\r\n\r\nhello" + kListedRequest}},
      {{post + "Content-Length: 5 \r\n\r\nhello" + kListedRequest}},
      {{post + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + kListedRequest}},
      {{"POST /form HTTP/1.1\nHost: a.example\nTransfer-Encoding: chunked\n\n5\nhello\n0\n\n" + kListedRequest}},
      {segments},
      // Passes: the last.
      {{post + "Content-Length: " + std::to_string(kListedRequest.size()) + "\r\n\r\n" + kListedRequest}},
  };
  for (const char* chunking : {"captured", "bytes"}) {
    SCOPED_TRACE(chunking);
    const testing_support::ScratchDir scratch;
    const Outcome outcome = replay_clients(scratch, nphost_child::compiled_example_policy(scratch, "http_gate.json"), clients, chunking);
    ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
    expect_answered(outcome, scratch, clients, clients.size() - 1);
    const std::string whole = clients.back().segments[0];
    const UINT16 port = capture_builders::v4_ends(static_cast<UINT8>(clients.size() - 1)).client_port;
    const std::string line = conversation_of(outcome.out, "192.0.2.5:" + std::to_string(port));
    EXPECT_NE(line.find(": closed; held 0.000 s; to the peer " + std::to_string(whole.size()) + " of " +
                        std::to_string(whole.size()) + " byte(s), FIN"),
              std::string::npos)
        << line;
    EXPECT_EQ(output_capture_test::payload_between(scratch / "out" / "requests.wire.pcap", port, 80), whole);
  }
}

// A Host line whose port is followed by '@' is served as the host before its first ':' (nginx
// serves "blocked.example:80@other.example" as blocked.example; a bracketed host ends at its ']'),
// and the drivers judge that host too, in the example policy with telemetry names blocked and one
// more name, an IPv6 literal: the page's request gets the block page naming blocked.example, a
// telemetry name is found, and none of the requests reaches the server. The host as sent stays in
// the report.
TEST(NphostReplayHttpGateTest, AHostWhosePortIsFollowedByAnAtIsJudgedAsTheServerReadsIt) {
  const testing_support::ScratchDir scratch;
  nlohmann::json example = nlohmann::json::parse(nphost_child::file_text(NPHOST_EXAMPLES_DIR "/policy/http_gate.json"));
  example["CurrentServerPolicy"]["IDSConfig"]["telemetry_action"] = 7;
  example["telemetry"]["dns_lists"][0]["names"].push_back({{"name", "[2001:db8::1]"}, {"flags", {"exact"}}});
  const std::string policy = compiled_policy(scratch, "host-at", example.dump(2));
  ASSERT_FALSE(policy.empty());
  struct Case {
    const char* host;
    const char* reason;
  };
  const std::string url_entry = "/private/page.html, entry \"private area\" \"not for this host\"";
  const std::vector<Case> cases = {
      {"blocked.example:80@other.example", "URL black list: http://blocked.example:80@other.example"},
      {"blocked.example:@x", "URL black list: http://blocked.example:@x"},
      {"blocked.example:1@", "URL black list: http://blocked.example:1@"},
      {"telemetry.example:80@other.example", "telemetry: host telemetry.example"},
      {"[2001:DB8::1]:80@other.example", "telemetry: host [2001:db8::1]"},
  };
  std::vector<ClientSide> clients;
  for (const Case& c : cases) {
    clients.push_back({{"GET /private/page.html HTTP/1.1\r\nHost: " + std::string(c.host) + "\r\n\r\n"}});
  }
  const Outcome outcome = replay_clients(scratch, policy, clients);
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  const std::filesystem::path stack = scratch / "out" / "requests.stack.pcap";
  const std::filesystem::path wire = scratch / "out" / "requests.wire.pcap";
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].host);
    const bool url = std::string(cases[i].reason).starts_with("URL");
    const UINT16 port = capture_builders::v4_ends(static_cast<UINT8>(i)).client_port;
    const std::string line = conversation_of(outcome.out, "192.0.2.5:" + std::to_string(port));
    EXPECT_NE(line.find(": blocked (" + std::string(cases[i].reason) + (url ? url_entry : "") +
                        "); closed; held 0.000 s; to the peer 0 of " + std::to_string(clients[i].segments[0].size()) +
                        " byte(s)"),
              std::string::npos)
        << line;
    EXPECT_EQ(output_capture_test::payload_between(wire, port, 80), "");
    const std::string answer = output_capture_test::payload_between(stack, 80, port);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 Forbidden\r\n")) << answer;
    if (url) {
      EXPECT_NE(answer.find("The address http://blocked.example&#x2F;private&#x2F;page.html is on the list"), std::string::npos)
          << answer;
    } else {
      EXPECT_EQ(answer.find("<html>"), std::string::npos) << answer;  // the header alone
    }
  }
  EXPECT_EQ(lines_starting(outcome.out, "  audit: ").size(), cases.size()) << outcome.out;
  EXPECT_TRUE(outcome.out.ends_with("nphost: no pool block left\nnphost: done\n")) << outcome.out;
}

// A rule written in capitals is stored in the form the gate compares a request's host and path
// in, so it blocks the request for http://blocked.example:8080/private/page.html as the example's
// lower-case rule does.
TEST(NphostReplayHttpGateTest, ARuleWrittenInCapitalsBlocks) {
  const testing_support::ScratchDir scratch;
  std::string text = nphost_child::file_text(NPHOST_EXAMPLES_DIR "/policy/http_gate.json");
  for (const auto& [lower, capitals] : {std::pair<std::string, std::string>{R"("suffix": "example")", R"("suffix": "Example")"},
                                        {R"("domain": "blocked")", R"("domain": "BLOCKED")"},
                                        {R"("path": "/private")", R"("path": "/Private")"}}) {
    const size_t at = text.find(lower);
    ASSERT_NE(at, std::string::npos) << lower;
    text.replace(at, lower.size(), capitals);
  }
  std::ofstream(scratch / "capitals.json") << text;
  const std::string policy = (scratch / "capitals.reg").string();
  ASSERT_EQ(std::system((std::string(SD87C_PATH) + " compile " + (scratch / "capitals.json").string() + " -o " +
                         policy + " > /dev/null")
                            .c_str()),
            0);
  const Outcome outcome = replay(scratch, policy, "http-gate", "http-gate");
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  const std::string blocked = conversation_of(outcome.out, "192.0.2.5:40258");
  EXPECT_TRUE(blocked.ends_with("closed; held 0.000 s; to the peer 0 of 101 byte(s), FIN; to the application 0 of "
                                "308 byte(s), block page of 330 byte(s) in place of 308, FIN"))
      << blocked;
  const std::vector<std::string> audits = lines_starting(outcome.out, "  audit: ");
  EXPECT_EQ(std::ranges::count_if(audits,
                                  [](const std::string& line) {
                                    return line.find("Loc=192.0.2.5:40258 -> Rem=198.51.100.80:80 P=6 | NDIS_SigIDS | "
                                                     "Obj= | Subj=anonymous | Access=Denied | OptNumData=2048 ") !=
                                           std::string::npos;
                                  }),
            1)
      << outcome.out;
  EXPECT_TRUE(output_capture_test::payload_between(scratch / "out" / "http-gate.stack.pcap", 80, 40258)
                  .starts_with("HTTP/1.1 403 Forbidden\r\n"));
}

}  // namespace replay_http_gate_test
