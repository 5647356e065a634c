// nphost replay run as a child process: the recorded captures in each chunking, a peer the policy
// refuses, a conversation held for component 1's answer beside one that is not, the inspector
// double absorbing and giving back, and built captures with reordered, repeated, idle, untracked
// and malformed traffic. The outputs are read back, and checked by tshark where it is installed.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "captures/capture_file.h"
#include "captures/frame.h"
#include "testing/captures/builders.h"
#include "testing/captures/tshark.h"
#include "testing/nphost/nphost_child_test_support.h"
#include "testing/nphost/output_capture_test_support.h"
#include "testing/support/scratch.h"

namespace replay_run_test {

using output_capture_test::expect_clean_for_tshark;
using output_capture_test::payload_between;

using capture_builders::Side;
using nphost_child::lines_starting;
using nphost_child::Outcome;
using nphost_child::run_nphost;

const std::string kExamples = NPHOST_EXAMPLES_DIR;
const std::string kBaseRegistry = kExamples + "/registry/base.reg";

std::string written(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file) << text;
  return file.string();
}

// Every tracked conversation's receivers got all the capture carried, FIN included.
// The replay's events (--events, written into its output folder by replay_arguments), one a line.
std::vector<nlohmann::json> replay_events(const std::filesystem::path& out) {
  std::vector<nlohmann::json> events;
  std::ifstream in(out / "events.jsonl");
  for (std::string line; std::getline(in, line);) events.push_back(nlohmann::json::parse(line));
  return events;
}

// The events of those kinds.
std::vector<nlohmann::json> events_of_kind(const std::vector<nlohmann::json>& events,
                                           std::initializer_list<const char*> kinds) {
  std::vector<nlohmann::json> found;
  for (const nlohmann::json& event : events) {
    if (std::find(kinds.begin(), kinds.end(), event.at("event").get<std::string>()) != kinds.end()) {
      found.push_back(event);
    }
  }
  return found;
}

// Each conversation of the replay into `out` delivered, both ways, every byte the capture carried
// and, over TCP, its FIN (a UDP conversation has no end of stream).
void expect_everything_delivered(const std::filesystem::path& out) {
  const std::vector<nlohmann::json> conversations = events_of_kind(replay_events(out), {"conversation"});
  EXPECT_FALSE(conversations.empty()) << out;
  for (const nlohmann::json& conversation : conversations) {
    for (const char* side : {"to_peer", "to_application"}) {
      const nlohmann::json& direction = conversation.at(side);
      EXPECT_EQ(direction.at("delivered"), direction.at("carried")) << conversation.dump();
      EXPECT_EQ(direction.at("end"), conversation.at("transport") == "tcp" ? "FIN" : "") << conversation.dump();
    }
  }
}

std::vector<std::string> replay_arguments(const std::string& host, const std::filesystem::path& out,
                                          std::vector<std::string> more) {
  std::vector<std::string> arguments{"replay",     "--host",      host,
                                     "--registry", kBaseRegistry, "--out",
                                     out.string(), "--events",    (out / "events.jsonl").string()};
  arguments.insert(arguments.end(), more.begin(), more.end());
  return arguments;
}

// One HTTP exchange of v4_ends(0) (192.0.2.10:49152 to 198.51.100.20:80) written as a pcap: the
// request, the answer, `quiet_ns` without traffic, then both FINs; and the client host it replays on.
constexpr char kHttpRequest[] = "GET / HTTP/1.1\r\n\r\n";
constexpr char kHttpAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
constexpr char kHttpClientHost[] =
    "nic 1 mac 02-00-00-00-00-05 address 192.0.2.5\n"
    "peer 198.51.100.20 as 198.51.100.80 mac 02-00-00-00-00-80\n"
    "process 3100 C:\\Windows\\System32\\curl.exe\n"
    "endpoint tcp * process 3100\n";

void write_http_exchange(const std::filesystem::path& capture, UINT64 quiet_ns) {
  capture_builders::write_capture(capture, capture_builders::Format::kPcap, captures::LinkType::kEthernet,
                                  capture_builders::TcpConversation(capture_builders::v4_ends(0))
                                      .handshake()
                                      .data(Side::kClient, kHttpRequest)
                                      .data(Side::kServer, kHttpAnswer)
                                      .wait(quiet_ns)
                                      .fin(Side::kClient)
                                      .fin(Side::kServer)
                                      .frames());
}

struct RecordedCapture {
  const char* capture;
  const char* host;
};

class RecordedCaptureTest : public ::testing::TestWithParam<RecordedCapture> {};

TEST_P(RecordedCaptureTest, ReplaysWholeInEachChunking) {
  const testing_support::ScratchDir scratch;
  const RecordedCapture& c = GetParam();
  for (const char* chunking : {"captured", "bytes", "random:7"}) {
    SCOPED_TRACE(std::string("chunking ") + chunking);
    const std::filesystem::path out = scratch / chunking;
    const Outcome outcome =
        run_nphost(scratch, replay_arguments(kExamples + "/hosts/" + c.host + ".txt", out,
                                             {"--chunking", chunking, kExamples + "/captures/" + c.capture + ".pcap"}));
    ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
    expect_everything_delivered(out);
    EXPECT_TRUE(outcome.out.ends_with("nphost: no pool block left\nnphost: done\n")) << outcome.out;
    for (const char* output : {".stack.pcap", ".wire.pcap"}) {
      expect_clean_for_tshark(out / (std::string(c.capture) + output));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Recorded, RecordedCaptureTest,
                         ::testing::Values(RecordedCapture{"http", "http"}, RecordedCapture{"http", "http-server"},
                                           RecordedCapture{"smb3", "smb"}, RecordedCapture{"smb1", "smb"},
                                           RecordedCapture{"tcp", "echo"}, RecordedCapture{"udp", "echo"}),
                         [](const ::testing::TestParamInfo<RecordedCapture>& recorded) {
                           std::string name = std::string(recorded.param.capture) + "_on_" + recorded.param.host;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// The drivers' log and the host run's step lines go to drivers.log in the output folder, its path
// said once; the terminal keeps the replay's lines and the summary. --verbose keeps them all on the
// terminal and makes no log file.
TEST(NphostReplayRunTest, TheDriversLogGoesToItsFileUnlessVerbose) {
  const testing_support::ScratchDir scratch;
  const std::string capture = kExamples + "/captures/http.pcap";
  const std::filesystem::path quiet = scratch / "quiet";
  const Outcome kept = run_nphost(scratch, replay_arguments(kExamples + "/hosts/http.txt", quiet, {capture}));
  ASSERT_EQ(kept.exit_code, 0) << kept.out << kept.err;
  const std::string log = (quiet / "drivers.log").string();
  EXPECT_TRUE(kept.out.starts_with("nphost: the drivers' log: " + log + "\n")) << kept.out;
  EXPECT_EQ(lines_starting(kept.out, "nphost: the drivers' log: ").size(), 1u) << kept.out;
  EXPECT_TRUE(lines_starting(kept.out, "[Corbel]").empty() && lines_starting(kept.out, "[Gatrel]").empty())
      << kept.out;
  EXPECT_EQ(lines_starting(kept.out, "nphost: loaded ").size(), 0u) << kept.out;
  EXPECT_EQ(lines_starting(kept.out, "nphost: conversation ").size(), 3u) << kept.out;
  EXPECT_EQ(lines_starting(kept.out, "  driver log ").size(), 1u) << kept.out;
  EXPECT_EQ(lines_starting(kept.out, "  driver log           " + log + ": ").size(), 1u) << kept.out;
  const std::string logged = nphost_child::file_text(log);
  EXPECT_FALSE(lines_starting(logged, "[Gatrel]").empty()) << logged;
  EXPECT_EQ(lines_starting(logged, "nphost: loaded libcorbel.so").size(), 1u) << logged;
  // The log holds every line the terminal got too, in order.
  EXPECT_EQ(lines_starting(logged, "nphost: conversation "), lines_starting(kept.out, "nphost: conversation "));

  const std::filesystem::path verbose = scratch / "verbose";
  const Outcome printed =
      run_nphost(scratch, replay_arguments(kExamples + "/hosts/http.txt", verbose, {"--verbose", capture}));
  ASSERT_EQ(printed.exit_code, 0) << printed.out << printed.err;
  EXPECT_FALSE(std::filesystem::exists(verbose / "drivers.log"));
  EXPECT_FALSE(lines_starting(printed.out, "[Gatrel]").empty()) << printed.out;
  EXPECT_EQ(lines_starting(printed.out, "nphost: the drivers' log: ").size(), 0u) << printed.out;
  EXPECT_EQ(lines_starting(printed.out, "  driver log           printed above: ").size(), 1u) << printed.out;
}

// The packet-signature base's pointer value a number, not the name of a blob: the error lines of
// that fault are none the drivers are expected to log, and the summary counts them as unexpected
// beside the expected ones (no component 1, the NICs' names and a connection's inspector absent).
TEST(NphostReplayRunTest, AnErrorLineOutsideTheExpectedOnesCountsAsUnexpected) {
  const testing_support::ScratchDir scratch;
  const std::filesystem::path registry = scratch / "pointer.reg";
  std::ofstream(registry) << "[\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Corbel\\Parameters]\n"
                             "\"USN-PKTSIG\"=dword:00000001\n";
  // The example policy without its own (empty) base, whose pointer would stand in for the broken one.
  nlohmann::json policy = nlohmann::json::parse(nphost_child::file_text(kExamples + "/policy/base.json"));
  ASSERT_EQ(policy.erase("PktSignatures"), 1u);
  std::ofstream(scratch / "policy.json") << policy.dump(2);
  const std::filesystem::path out = scratch / "out";
  const Outcome outcome =
      run_nphost(scratch, replay_arguments(kExamples + "/hosts/http.txt", out,
                                           {"--policy", (scratch / "policy.json").string(), "--registry",
                                            registry.string(), kExamples + "/captures/http.pcap"}));
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  const std::vector<std::string> row = lines_starting(outcome.out, "  driver log ");
  ASSERT_EQ(row.size(), 1u) << outcome.out;
  EXPECT_TRUE(row.front().ends_with(" expected error(s), 3 unexpected error(s)")) << row.front();
  const std::string log = nphost_child::file_text(out / "drivers.log");
  for (const char* line : {"| err  | ZwQueryValueKey(USN)2 failed: 0xC000000D",
                           "| err  | Config_ReadConfigValueFromRegistry failed: 0xC000000D",
                           "| err  | PktSignatures_Reload failed: 0xC000000D"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  const std::vector<nlohmann::json> summary = events_of_kind(replay_events(out), {"summary"});
  ASSERT_FALSE(summary.empty());
  EXPECT_EQ(summary.back().at("row"), "driver log");
  EXPECT_EQ(summary.back().at("unexpected_errors"), 3);
  EXPECT_GT(summary.back().at("expected_errors").get<int>(), 0);
}

// Two replays of one capture print the same and write the same outputs.
TEST(NphostReplayRunTest, TwoReplaysAreAlike) {
  const testing_support::ScratchDir scratch;
  std::vector<Outcome> outcomes;
  for (const char* run : {"first", "second"}) {
    outcomes.push_back(
        run_nphost(scratch, replay_arguments(kExamples + "/hosts/smb.txt", scratch / run,
                                             {"--chunking", "random:3", kExamples + "/captures/smb3.pcap"})));
    ASSERT_EQ(outcomes.back().exit_code, 0) << outcomes.back().out << outcomes.back().err;
  }
  EXPECT_EQ(lines_starting(outcomes[0].out, "nphost: replayed "), lines_starting(outcomes[1].out, "nphost: replayed "));
  // The verdicts, component 1's messages and answers, the audit lines and the summary's rows but
  // the drivers' log (its lines' order and so the counts may differ).
  const auto alike = [](const std::filesystem::path& out) {
    std::vector<nlohmann::json> events = events_of_kind(
        replay_events(out), {"conversation", "user_mode_notice", "user_mode_answer", "audit", "summary"});
    std::erase_if(events, [](const nlohmann::json& event) { return event.value("row", "") == "driver log"; });
    return events;
  };
  EXPECT_EQ(alike(scratch / "first"), alike(scratch / "second"));
  EXPECT_FALSE(alike(scratch / "first").empty());
  for (const char* output : {"smb3.stack.pcap", "smb3.wire.pcap"}) {
    EXPECT_EQ(nphost_child::file_text(scratch / "first" / output), nphost_child::file_text(scratch / "second" / output))
        << output;
  }
}

// The bundled policy denies outbound connections to 198.51.100.7: the conversations to it are
// refused at the connect, naming the access rule, none of their frames leaves, and the audit says so.
// The policy's SMB rules switch the SMB gate on, but it serves no connection of an HTTP client: the
// replay does not speak of it.
TEST(NphostReplayRunTest, ARefusedPeersFramesStayOffTheWire) {
  const testing_support::ScratchDir scratch;
  const std::string policy = nphost_child::compiled_example_policy(scratch);
  ASSERT_FALSE(policy.empty());
  const std::string host = written(scratch / "host.txt",
                                   "nic 1 mac 02-00-00-00-00-05 address 192.0.2.5 address 2001:db8::5\n"
                                   "peer 127.0.0.1 as 198.51.100.7 mac 02-00-00-00-00-07\n"
                                   "peer ::1 as 2001:db8:100::80 mac 02-00-00-00-00-80\n"
                                   "map tcp 8080 to 80\n"
                                   "process 3100 C:\\Windows\\System32\\curl.exe\n"
                                   "endpoint tcp * process 3100\n");
  const Outcome outcome = run_nphost(
      scratch, replay_arguments(host, scratch / "out", {"--policy", policy, kExamples + "/captures/http.pcap"}));
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  const std::vector<std::string> conversations = lines_starting(outcome.out, "nphost: conversation ");
  ASSERT_EQ(conversations.size(), 3u) << outcome.out;
  EXPECT_EQ(std::count_if(conversations.begin(), conversations.end(),
                          [](const std::string& line) {
                            return line.find("-> 198.51.100.7:80") != std::string::npos &&
                                   line.find(": blocked (access rule {9C7E5A3B-1F2D-4C6E-8B0A-2D4F6A8C0E1B}); held 0.000 s; "
                                             "to the peer 0 of ") != std::string::npos;
                          }),
            2)
      << outcome.out;
  EXPECT_EQ(lines_starting(outcome.out, "  audit: Loc=192.0.2.5:").size(), 2u) << outcome.out;
  EXPECT_EQ(outcome.out.find(": SMB gate "), std::string::npos) << outcome.out;
  const captures::Capture wire = captures::read_capture(scratch / "out" / "http.wire.pcap");
  ASSERT_FALSE(wire.frames.empty());
  for (const captures::CapturedFrame& frame : wire.frames) {
    const std::optional<captures::ParsedFrame> parsed = captures::parse_frame(wire.link, frame.bytes);
    ASSERT_TRUE(parsed && parsed->ip);
    EXPECT_NE(parsed->ip->destination, captures::Address::v4(198, 51, 100, 7));
  }
}

// The echo captures under the bundled policy, which denies the IPv4 peer (198.51.100.7): each
// blocked conversation names the rule and still counts every byte the capture carried once, 70 each way (tshark's
// count: UDP datagrams of 20, 44 and 6 bytes, TCP segments of as many), whether the refusal came
// before or after the connection's opening datagram or SYN waited for it. The refusal's timing
// against the replay is not fixed, so the UDP capture plays under several names, each replay on
// its own simulator.
TEST(NphostReplayRunTest, ABlockedConversationCountsWhatTheCaptureCarriedOnce) {
  const testing_support::ScratchDir scratch;
  const std::string policy = nphost_child::compiled_example_policy(scratch);
  ASSERT_FALSE(policy.empty());
  std::vector<std::string> arguments{"--policy", policy, kExamples + "/captures/tcp.pcap"};
  constexpr int kUdpReplays = 12;
  for (int i = 0; i < kUdpReplays; ++i) {
    const std::filesystem::path copy = scratch / ("udp" + std::to_string(i) + ".pcap");
    std::filesystem::copy_file(kExamples + "/captures/udp.pcap", copy);
    arguments.push_back(copy.string());
  }
  const Outcome outcome =
      run_nphost(scratch, replay_arguments(kExamples + "/hosts/echo.txt", scratch / "out", arguments));
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  std::vector<nlohmann::json> blocked;
  for (const nlohmann::json& conversation : events_of_kind(replay_events(scratch / "out"), {"conversation"})) {
    if (conversation.at("remote").get<std::string>().starts_with("198.51.100.7:")) blocked.push_back(conversation);
  }
  ASSERT_EQ(blocked.size(), 1u + kUdpReplays) << outcome.out;
  for (const nlohmann::json& conversation : blocked) {
    EXPECT_EQ(conversation.at("verdict"), "blocked") << conversation.dump();
    EXPECT_EQ(conversation.value("blocked_by", ""), "access rule") << conversation.dump();
    EXPECT_EQ(conversation.value("block_report", ""), "{9C7E5A3B-1F2D-4C6E-8B0A-2D4F6A8C0E1B}") << conversation.dump();
    for (const char* side : {"to_peer", "to_application"}) {
      EXPECT_EQ(conversation.at(side).at("delivered"), 0) << conversation.dump();
      EXPECT_EQ(conversation.at(side).at("carried"), 70) << conversation.dump();
    }
  }
}

// The raw-stream signatures of examples/policy/raw_stream_signatures.json over the HTTP capture:
// the first conversation's request is reported and passes whole; the kept-alive one is reset at
// its second request, which a blocking signature names, after its first exchange passed; the
// third, which neither names, passes whole.
TEST(NphostReplayRunTest, RawStreamSignaturesReportOneConversationAndDisconnectAnother) {
  const testing_support::ScratchDir scratch;
  const std::string policy = nphost_child::compiled_example_policy(scratch, "raw_stream_signatures.json");
  ASSERT_FALSE(policy.empty());
  const Outcome outcome =
      run_nphost(scratch, replay_arguments(kExamples + "/hosts/http.txt", scratch / "out",
                                           {"--policy", policy, kExamples + "/captures/http.pcap"}));
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  const std::vector<std::string> conversations = lines_starting(outcome.out, "nphost: conversation ");
  ASSERT_EQ(conversations.size(), 3u) << outcome.out;
  EXPECT_TRUE(conversations[0].ends_with("closed; held 0.000 s; to the peer 130 of 130 byte(s), FIN; to the "
                                         "application 1787 of 1787 byte(s), FIN"))
      << conversations[0];
  EXPECT_TRUE(conversations[1].ends_with("reset; held 0.000 s; to the peer 87 of 178 byte(s); to the application "
                                         "2820 of 3084 byte(s)"))
      << conversations[1];
  EXPECT_TRUE(conversations[2].ends_with("closed; held 0.000 s; to the peer 83 of 83 byte(s), FIN; to the "
                                         "application 2820 of 2820 byte(s), FIN"))
      << conversations[2];
  const std::vector<std::string> audits = lines_starting(outcome.out, "  audit: ");
  ASSERT_EQ(audits.size(), 2u) << outcome.out;
  EXPECT_EQ(audits[0],
            "  audit: Loc=192.0.2.5:44282 -> Rem=198.51.100.80:80 P=6 | NDIS_SigIDS | Obj= | Subj=anonymous | "
            "Access=Allowed | OptNumData=512 | OptData: '' | RuleID: '6F1D2C3B-4A59-4E68-9D7C-0B1A2F3E4D5C' | Actions: ");
  EXPECT_EQ(audits[1],
            "  audit: Loc=192.0.2.5:44296 -> Rem=198.51.100.80:80 P=6 | NDIS_SigIDS | Obj= | Subj=anonymous | "
            "Access=Denied | OptNumData=512 | OptData: '' | RuleID: '6F1D2C3B-4A59-4E68-9D7C-0B1A2F3E4D5D' | "
            "Actions: [write_event] ");
  EXPECT_TRUE(outcome.out.ends_with("nphost: no pool block left\nnphost: done\n")) << outcome.out;
}

// An inbound conversation held while component 1 takes 2 s to answer, beside an outbound one that
// is not: the outbound one plays as captured, the held one's frames after the answer, in virtual time.
TEST(NphostReplayRunTest, AHeldConversationWaitsWhileAnotherPlays) {
  const testing_support::ScratchDir scratch;
  const capture_builders::Ends inbound = capture_builders::v4_ends(1);
  capture_builders::Ends outbound = capture_builders::v4_ends(2);
  outbound.server_port = 8443;
  const std::string request = "GET / HTTP/1.1\r\n\r\n";
  const std::string answer = "HTTP/1.1 204 No Content\r\n\r\n";
  const auto conversation = [&](const capture_builders::Ends& ends) {
    return capture_builders::request_and_answer(ends, request, answer);
  };
  const std::filesystem::path capture = scratch / "two.pcap";
  capture_builders::write_capture(capture, capture_builders::Format::kPcapng, captures::LinkType::kEthernet,
                                  capture_builders::merged({conversation(inbound), conversation(outbound)}));
  const std::string host = written(scratch / "host.txt",
                                   "nic 1 mac 02-00-00-00-00-05 address 192.0.2.5\n"
                                   "peer 192.0.2.11 as 203.0.113.11 mac 02-00-00-00-00-11\n"
                                   "peer 198.51.100.20 as 198.51.100.80 mac 02-00-00-00-00-80\n"
                                   "serve tcp 80\n"
                                   "process 3100 C:\\Windows\\System32\\curl.exe\n"
                                   "process 3200 C:\\Program Files\\Web Server\\httpd.exe\n"
                                   "endpoint tcp 80 process 3200\n"
                                   "endpoint tcp * process 3100\n"
                                   "conversation tcp 80\n"
                                   "  user-mode late 2s allow\n"
                                   "end\n");
  const Outcome outcome = run_nphost(
      scratch,
      replay_arguments(host, scratch / "out",
                       {"--component1", "--registry", kExamples + "/registry/hold_inbound.reg", capture.string()}));
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  expect_everything_delivered(scratch / "out");
  const std::vector<std::string> conversations = lines_starting(outcome.out, "nphost: conversation ");
  ASSERT_EQ(conversations.size(), 2u) << outcome.out;
  EXPECT_NE(conversations[0].find("tcp out 192.0.2.5:49154 -> 198.51.100.80:8443"), std::string::npos);
  EXPECT_NE(conversations[0].find(": closed; held 0.000 s;"), std::string::npos) << conversations[0];
  EXPECT_NE(conversations[1].find("tcp in 192.0.2.5:80 <- 203.0.113.11:49153"), std::string::npos);
  EXPECT_NE(conversations[1].find(": closed; held 2.000 s;"), std::string::npos) << conversations[1];

  // What the host took in: the outbound conversation's answer before the held one's request, which
  // came 2 s after its SYN.
  const captures::Capture stack = captures::read_capture(scratch / "out" / "two.stack.pcap");
  UINT64 answer_time = 0;
  UINT64 request_time = 0;
  for (const captures::CapturedFrame& frame : stack.frames) {
    const std::optional<captures::ParsedFrame> parsed = captures::parse_frame(stack.link, frame.bytes);
    if (!parsed || !parsed->tcp || parsed->tcp->payload.empty()) continue;
    (parsed->tcp->source_port == 8443 ? answer_time : request_time) = frame.time_ns;
  }
  EXPECT_LT(answer_time, capture_builders::kStartNs + 1'000'000'000);
  EXPECT_GE(request_time, capture_builders::kStartNs + 2'000'000'000);
  EXPECT_EQ(payload_between(scratch / "out" / "two.stack.pcap", 49153, 80), request);
  EXPECT_EQ(payload_between(scratch / "out" / "two.wire.pcap", 80, 49153), answer);
}

// The inspector double absorbs the answer and gives it back 50 ms later, before the conversation
// ends: the application still gets every byte, and the outputs stay well formed.
TEST(NphostReplayRunTest, TheInspectorAbsorbsAndGivesBack) {
  const testing_support::ScratchDir scratch;
  const std::filesystem::path capture = scratch / "inspected.pcap";
  write_http_exchange(capture, 100'000'000);
  const std::string host = written(scratch / "host.txt",
                                   std::string(kHttpClientHost) +
                                   "conversation tcp *\n"
                                   "  inspect accept absorb accept\n"
                                   "  give-back at 50ms in all\n"
                                   "end\n");
  const Outcome outcome = run_nphost(scratch, replay_arguments(host, scratch / "out", {capture.string()}));
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  expect_everything_delivered(scratch / "out");
  EXPECT_EQ(payload_between(scratch / "out" / "inspected.stack.pcap", 80, 49152), kHttpAnswer);
  for (const char* output : {"inspected.stack.pcap", "inspected.wire.pcap"}) {
    expect_clean_for_tshark(scratch / "out" / output);
  }
}

// Four permit-all stream handlers of nphost's own, sub-handlers of Gatrel's stream framework
// behind the real stream provider: every conversation's receivers get what the capture carried,
// and the outputs are those of a replay without them.
TEST(NphostReplayRunTest, PermittingStreamHandlersLeaveTheStreamsAsCaptured) {
  const testing_support::ScratchDir scratch;
  const std::string capture = kExamples + "/captures/http.pcap";
  for (const auto& [folder, description] : {std::pair{"plain", kExamples + "/hosts/http.txt"},
                                            std::pair{"handled", kExamples + "/hosts/http-stream-handlers.txt"}}) {
    const Outcome outcome =
        run_nphost(scratch, replay_arguments(description, scratch / folder, {"--chunking", "random:7", capture}));
    ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
    expect_everything_delivered(scratch / folder);
    EXPECT_TRUE(outcome.out.ends_with("nphost: no pool block left\nnphost: done\n")) << outcome.out;
  }
  for (const char* output : {"http.stack.pcap", "http.wire.pcap"}) {
    EXPECT_EQ(nphost_child::file_text(scratch / "handled" / output), nphost_child::file_text(scratch / "plain" / output))
        << output;
  }
}

// A stream handler replacing what comes to the application with its own text, behind a
// permitting one: the application gets the text and the FIN, the peer the request unchanged.
TEST(NphostReplayRunTest, AReplacingStreamHandlersTextReachesTheApplication) {
  const testing_support::ScratchDir scratch;
  const std::filesystem::path capture = scratch / "replaced.pcap";
  write_http_exchange(capture, 0);
  const std::string host = written(scratch / "host.txt",
                                   std::string(kHttpClientHost) +
                                   "stream-handler permit\n"
                                   "stream-handler replace in BLOCKED\n");
  const Outcome outcome = run_nphost(scratch, replay_arguments(host, scratch / "out", {capture.string()}));
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  const std::vector<std::string> conversations = lines_starting(outcome.out, "nphost: conversation ");
  ASSERT_EQ(conversations.size(), 1u) << outcome.out;
  EXPECT_TRUE(conversations[0].ends_with("to the peer 18 of 18 byte(s), FIN; to the application 7 of 40 byte(s), FIN"))
      << conversations[0];
  EXPECT_EQ(payload_between(scratch / "out" / "replaced.stack.pcap", 80, 49152), "BLOCKED");
  EXPECT_TRUE(outcome.out.ends_with("nphost: no pool block left\nnphost: done\n")) << outcome.out;
  EXPECT_EQ(payload_between(scratch / "out" / "replaced.wire.pcap", 49152, 80), kHttpRequest);
  for (const char* output : {"replaced.stack.pcap", "replaced.wire.pcap"}) {
    expect_clean_for_tshark(scratch / "out" / output);
  }
}

// Built traffic: a TCP conversation with its answer's segments reordered and one repeated, a UDP
// exchange that falls idle and starts again, a TCP conversation captured without its opening, and
// a malformed frame stamped earlier than the one before it.
TEST(NphostReplayRunTest, BuiltTrafficIsPutInOrderSplitByIdlenessAndPassedWhereUntracked) {
  const testing_support::ScratchDir scratch;
  const std::string part1 = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
  const std::string part2 = "0123456789";
  std::vector<captures::CapturedFrame> tcp = capture_builders::TcpConversation(capture_builders::v4_ends(0))
                                                 .handshake()
                                                 .data(Side::kClient, "GET / HTTP/1.1\r\n\r\n")
                                                 .data(Side::kServer, part1)
                                                 .data(Side::kServer, part2)
                                                 .fin(Side::kClient)
                                                 .fin(Side::kServer)
                                                 .frames();
  tcp = capture_builders::repeated(capture_builders::swapped(tcp, 4, 5), 4);
  const std::vector<captures::CapturedFrame> udp = capture_builders::UdpExchange(capture_builders::v6_ends(1))
                                                       .datagram(Side::kClient, "ping")
                                                       .datagram(Side::kServer, "pong")
                                                       .wait(5'000'000'000)
                                                       .datagram(Side::kClient, "again")
                                                       .datagram(Side::kServer, "still")
                                                       .frames();
  const std::vector<captures::CapturedFrame> midway =
      capture_builders::without_first(capture_builders::TcpConversation(capture_builders::v4_ends(2))
                                          .handshake()
                                          .data(Side::kClient, "x")
                                          .data(Side::kServer, "y")
                                          .frames(),
                                      3);
  std::vector<captures::CapturedFrame> frames = capture_builders::merged({tcp, udp, midway});
  const std::vector<capture_builders::MalformedFrame> malformed = capture_builders::malformed_frames();
  const auto ethernet = std::find_if(malformed.begin(), malformed.end(), [](const capture_builders::MalformedFrame& m) {
    return m.link == captures::LinkType::kEthernet;
  });
  ASSERT_NE(ethernet, malformed.end());
  frames.push_back({capture_builders::kStartNs, ethernet->bytes});
  const std::filesystem::path capture = scratch / "built.pcap";
  capture_builders::write_capture(capture, capture_builders::Format::kPcap, captures::LinkType::kEthernet, frames);
  const std::string host = written(scratch / "host.txt",
                                   "nic 1 mac 02-00-00-00-00-05 address 192.0.2.5 address 2001:db8::5\n"
                                   "peer 198.51.100.20 as 198.51.100.80 mac 02-00-00-00-00-80\n"
                                   "peer 2001:db8:1::20 as 2001:db8:100::80 mac 02-00-00-00-00-80\n"
                                   "process 3100 C:\\Windows\\System32\\curl.exe\n"
                                   "endpoint tcp * process 3100\n"
                                   "endpoint udp * process 3100\n"
                                   "udp-idle 1s\n");
  const Outcome outcome =
      run_nphost(scratch, replay_arguments(host, scratch / "out", {"--chunking", "bytes", capture.string()}));
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  const std::vector<std::string> conversations = lines_starting(outcome.out, "nphost: conversation ");
  const auto printed = [&](const std::string& text) {
    return std::any_of(conversations.begin(), conversations.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(
      printed("tcp out 192.0.2.5:49152 -> 198.51.100.80:80 (recorded 192.0.2.10:49152 -> 198.51.100.20:80), "
              "process 3100: closed; held 0.000 s; to the peer 18 of 18 byte(s), FIN; to the application " +
              std::to_string(part1.size() + part2.size()) + " of " + std::to_string(part1.size() + part2.size()) +
              " byte(s), FIN"))
      << outcome.out;
  EXPECT_TRUE(
      printed("udp out [2001:db8::5]:49153 -> [2001:db8:100::80]:80 (recorded [2001:db8::11]:49153 -> "
              "[2001:db8:1::20]:80), process 3100: closed; held 0.000 s; to the peer 4 of 4 byte(s); to the "
              "application 4 of 4 byte(s)"))
      << outcome.out;
  EXPECT_TRUE(printed("to the peer 5 of 5 byte(s); to the application 5 of 5 byte(s)")) << outcome.out;
  EXPECT_TRUE(
      printed("tcp 192.0.2.12:49154 -- 198.51.100.20:80: no opening captured; 2 frame(s) at the MAC layer only"))
      << outcome.out;
  EXPECT_NE(outcome.out.find("nphost: replayed built: " + std::to_string(frames.size()) +
                             " frame(s), 2 at the MAC layer only, 1 unparsable"),
            std::string::npos)
      << outcome.out;
  EXPECT_NE(outcome.out.find("nphost: built: 1 frame(s) went back in time"), std::string::npos) << outcome.out;
  EXPECT_EQ(payload_between(scratch / "out" / "built.stack.pcap", 80, 49152), part1 + part2);
}

// What reached no transport or stream layer is in the summary: a conversation whose other end no
// peer line names (at the MAC layer only, not re-addressed, counted untracked), and a capture a snap length of 60
// bytes cut (its longer frames named on the replay's line). Neither fails the run. A Moriad state
// file not made yet is said before the kernel starts.
TEST(NphostReplayRunTest, WhatReachedNoTransportLayerIsSummed) {
  const testing_support::ScratchDir scratch;
  const std::vector<captures::CapturedFrame> frames = capture_builders::TcpConversation(capture_builders::v4_ends(0))
                                                          .handshake()
                                                          .data(Side::kClient, "GET / HTTP/1.1\r\n\r\n")
                                                          .data(Side::kServer, "HTTP/1.1 200 OK\r\n\r\n")
                                                          .fin(Side::kClient)
                                                          .fin(Side::kServer)
                                                          .frames();
  constexpr UINT32 kSnapLength = 60;
  const size_t cut = static_cast<size_t>(std::count_if(
      frames.begin(), frames.end(), [](const captures::CapturedFrame& f) { return f.bytes.size() > kSnapLength; }));
  const std::filesystem::path short_capture = scratch / "short.pcap";
  capture_builders::write_file(short_capture,
                               capture_builders::encode_cut_capture(capture_builders::kLinkEthernet, frames, kSnapLength));
  capture_builders::Ends stranger_ends = capture_builders::v4_ends(1);
  stranger_ends.server.ip = captures::Address::v4(203, 0, 113, 9);
  const std::vector<captures::CapturedFrame> stranger =
      capture_builders::TcpConversation(stranger_ends).handshake().data(Side::kClient, "hello").frames();
  const std::filesystem::path stranger_capture = scratch / "stranger.pcap";
  capture_builders::write_capture(stranger_capture, capture_builders::Format::kPcap, captures::LinkType::kEthernet,
                                  stranger);
  const std::string host = written(scratch / "host.txt",
                                   "nic 1 mac 02-00-00-00-00-05 address 192.0.2.5\n"
                                   "peer 198.51.100.20 as 198.51.100.80 mac 02-00-00-00-00-80\n"
                                   "process 3100 C:\\Windows\\System32\\curl.exe\n"
                                   "endpoint tcp * process 3100\n");
  const std::string state = (scratch / "moriad.state").string();
  const Outcome outcome =
      run_nphost(scratch, replay_arguments(host, scratch / "out",
                                           {"--moriad-state", state, short_capture.string(), stranger_capture.string()}));
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  const size_t note = outcome.out.find(
      "nphost: " + state + " does not exist yet: the Moriad double answers from the defaults, no protection\n");
  EXPECT_LT(note, outcome.out.find("nphost: replaying ")) << outcome.out;
  const std::string log = nphost_child::file_text(scratch / "out" / "drivers.log");
  EXPECT_LT(log.find(" does not exist yet: "), log.find("nphost: loaded ")) << "before Corbel loads: " << log;
  EXPECT_NE(outcome.out.find("nphost: replayed short: " + std::to_string(frames.size()) +
                             " frame(s), 0 at the MAC layer only, 0 unparsable, " + std::to_string(cut) +
                             " cut by the snap length, 0 not re-addressed, "),
            std::string::npos)
      << outcome.out;
  EXPECT_NE(outcome.out.find("nphost: replayed stranger: " + std::to_string(stranger.size()) + " frame(s), " +
                             std::to_string(stranger.size()) + " at the MAC layer only, 0 unparsable, 0 cut by the "
                             "snap length, " + std::to_string(stranger.size()) + " not re-addressed, "),
            std::string::npos)
      << outcome.out;
  const std::vector<std::string> row = lines_starting(outcome.out, "  reached no transport or stream layer ");
  ASSERT_EQ(row.size(), 1u) << outcome.out;
  EXPECT_EQ(row.front(), "  reached no transport or stream layer " + std::to_string(cut + stranger.size()) +
                             " frame(s): " + std::to_string(stranger.size()) + " at the MAC layer only (" +
                             std::to_string(stranger.size()) + " not re-addressed), 0 unparsable, " +
                             std::to_string(cut) + " cut by the snap length");
  ASSERT_GT(cut, 0u);
  const std::vector<std::string> conversations = lines_starting(outcome.out, "  conversations ");
  ASSERT_EQ(conversations.size(), 1u) << outcome.out;
  EXPECT_TRUE(conversations.front().starts_with("  conversations        1 tracked of 2: ")) << conversations.front();
}

// A capture cut inside its last frame replays up to it and says so, and the run fails since the
// whole input was not replayed; the capture after it is replayed all the same.
TEST(NphostReplayRunTest, ATruncatedCaptureEndsAfterItsWholeFramesAndFailsTheRun) {
  const testing_support::ScratchDir scratch;
  const std::vector<captures::CapturedFrame> frames =
      capture_builders::TcpConversation(capture_builders::v4_ends(0)).handshake().data(Side::kClient, "hello").frames();
  capture_builders::Bytes bytes = capture_builders::encode_capture(
      capture_builders::Format::kPcap, capture_builders::link_number(captures::LinkType::kEthernet), frames);
  const std::filesystem::path whole = scratch / "whole.pcap";
  capture_builders::write_file(whole, bytes);
  bytes.resize(bytes.size() - 3);
  const std::filesystem::path capture = scratch / "cut.pcap";
  capture_builders::write_file(capture, bytes);
  const std::string host = written(scratch / "host.txt",
                                   "nic 1 mac 02-00-00-00-00-05 address 192.0.2.5\n"
                                   "peer 198.51.100.20 as 198.51.100.80 mac 02-00-00-00-00-80\n"
                                   "process 3100 C:\\Windows\\System32\\curl.exe\n"
                                   "endpoint tcp * process 3100\n");
  const Outcome outcome =
      run_nphost(scratch, replay_arguments(host, scratch / "out", {capture.string(), whole.string()}));
  EXPECT_EQ(outcome.exit_code, 1) << outcome.out << outcome.err;
  EXPECT_NE(outcome.out.find("nphost: replaying " + capture.string() + ": " + std::to_string(frames.size() - 1) +
                             " frame(s)\n"),
            std::string::npos)
      << outcome.out;
  EXPECT_NE(outcome.out.find("nphost: cut ends inside a frame: " + capture.string() + ": "), std::string::npos)
      << outcome.out;
  EXPECT_NE(outcome.out.find("nphost: replaying " + whole.string() + ": " + std::to_string(frames.size()) +
                             " frame(s)\n"),
            std::string::npos)
      << outcome.out;
  EXPECT_EQ(outcome.out.find("nphost: whole ends inside a frame"), std::string::npos) << outcome.out;
  EXPECT_EQ(outcome.out.find("-- FAILED"), std::string::npos) << outcome.out;
}

// A capture of no frames says so plainly, and the run goes on to the next capture.
TEST(NphostReplayRunTest, ACaptureOfNoFramesSaysItHoldsNone) {
  const testing_support::ScratchDir scratch;
  const std::filesystem::path capture = scratch / "empty.pcap";
  capture_builders::write_capture(capture, capture_builders::Format::kPcap, captures::LinkType::kEthernet, {});
  const std::string host = written(scratch / "host.txt", "nic 1 mac 02-00-00-00-00-05 address 192.0.2.5\n");
  const Outcome outcome = run_nphost(scratch, replay_arguments(host, scratch / "out", {capture.string()}));
  EXPECT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  EXPECT_NE(outcome.out.find("nphost: replaying " + capture.string() +
                             ": the capture holds no frames, nothing to replay\n"),
            std::string::npos)
      << outcome.out;
}

// The filter expression of examples/policy/frame_expressions.json at the MAC layer: its "NDIS_Sys"
// rule denies the frames to port 80 whose TCP payload begins with "GET " (a variable, the header
// offsets and the pattern search), so each of the four requests is audited and blocked, and every
// other frame passes.
TEST(NphostReplayRunTest, AFrameExpressionDeniesTheFramesOfTheRequests) {
  const testing_support::ScratchDir scratch;
  const std::string policy = nphost_child::compiled_example_policy(scratch, "frame_expressions.json");
  ASSERT_FALSE(policy.empty());
  const Outcome outcome =
      run_nphost(scratch, replay_arguments(kExamples + "/hosts/http.txt", scratch / "out",
                                           {"--policy", policy, kExamples + "/captures/http.pcap"}));
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  const std::vector<std::string> audits = lines_starting(outcome.out, "  audit: ");
  const std::vector<std::string> locals = {"192.0.2.5:44282", "192.0.2.5:44296", "192.0.2.5:44296",
                                           "[2001:db8::5]:58594"};
  ASSERT_EQ(audits.size(), locals.size()) << outcome.out;
  for (size_t i = 0; i < audits.size(); ++i) {
    EXPECT_TRUE(audits[i].starts_with("  audit: Loc=" + locals[i] + " -> ")) << audits[i];
    EXPECT_NE(audits[i].find("| NDIS_Sys | Obj= | Subj=anonymous | Access=Denied |"), std::string::npos) << audits[i];
    EXPECT_NE(audits[i].find("RuleID: '5E7A1C3B-2D4F-4A6B-8C9D-0E1F2A3B4C5D'"), std::string::npos) << audits[i];
  }
  EXPECT_NE(outcome.out.find("nphost: http: 0 list(s) passed untouched, 34 absorbed and re-injected (34 frame(s) out "
                             "again), 4 blocked; 4 packet(s) dropped\n"),
            std::string::npos)
      << outcome.out;
  EXPECT_TRUE(outcome.out.ends_with("nphost: no pool block left\nnphost: done\n")) << outcome.out;
}

}  // namespace replay_run_test
