// The table of the drivers' error lines a run expects (expected_errors.h), held to the example
// runs that bring them: each run's summary counts every error line it logged as expected, and
// each row of the table is a line one of them logged. A line outside the table, or one of the
// table's without its set-up, counts as unexpected (replay_run_test.cpp, replay_transforms_test.cpp).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "output/expected_errors.h"
#include "testing/captures/builders.h"
#include "testing/nphost/nphost_child_test_support.h"
#include "testing/support/scratch.h"
#include "wfp/control/os_profile.h"

namespace replay_error_lines_test {

using nphost_child::lines_starting;
using nphost_child::Outcome;

const std::string kExamples = NPHOST_EXAMPLES_DIR;

// The messages of a drivers' log's error lines (after the level field).
std::set<std::string> error_messages(const std::string& log) {
  std::set<std::string> messages;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find("| err  | ");
    if (at != std::string::npos) messages.insert(line.substr(at + 9));
  }
  return messages;
}

// A documented run: its name and nphost's arguments (a replay's --out is added).
struct DocumentedRun {
  std::string name;
  std::vector<std::string> arguments;
};

// Each run's outcome and the drivers' log it wrote (a replay's in its output folder, a tour's on the
// terminal), the runs made side by side.
struct Ran {
  Outcome outcome;
  std::string log;
};
std::vector<Ran> run_all(const std::vector<DocumentedRun>& runs) {
  std::vector<std::unique_ptr<testing_support::ScratchDir>> scratches;
  std::vector<pid_t> children;
  for (const DocumentedRun& run : runs) {
    scratches.push_back(std::make_unique<testing_support::ScratchDir>());
    std::vector<std::string> arguments = run.arguments;
    if (arguments.front() == "replay") arguments.insert(arguments.begin() + 1, {"--out", (*scratches.back() / "out").string()});
    children.push_back(nphost_child::start_nphost(*scratches.back(), arguments));
  }
  std::vector<Ran> ran;
  for (size_t i = 0; i < children.size(); ++i) {
    Ran one;
    if (children[i] != 0) one.outcome = nphost_child::wait_for_nphost(*scratches[i], children[i]);
    const std::filesystem::path log = *scratches[i] / "out" / "drivers.log";
    one.log = std::filesystem::exists(log) ? nphost_child::file_text(log) : one.outcome.out;
    ran.push_back(std::move(one));
  }
  return ran;
}

// The replays docs/*.md shows (a command line starting "nphost replay" that names example files,
// its continued lines joined), the paths as from the source tree and their --out left out.
std::vector<DocumentedRun> documented_replays() {
  std::vector<DocumentedRun> runs;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(NP_SOURCE_DIR) + "/docs")) {
    std::istringstream text(nphost_child::file_text(entry.path()));
    for (std::string line; std::getline(text, line);) {
      if (!line.starts_with("nphost replay ") || line.find("examples/") == std::string::npos) continue;
      while (line.ends_with("\\")) {
        line.pop_back();
        std::string next;
        std::getline(text, next);
        line += next;
      }
      std::istringstream words(line);
      std::vector<std::string> arguments;
      for (std::string word; words >> word;) {
        if (word == "--out") {
          words >> word;
          continue;
        }
        arguments.push_back(word.starts_with("examples/") ? std::string(NP_SOURCE_DIR) + "/" + word : word);
      }
      arguments.erase(arguments.begin());
      runs.push_back({entry.path().filename().string() + ": " + line, arguments});
    }
  }
  return runs;
}

// The first registry sample of docs/registry-file.md, written to `file`.
void write_registry_sample(const std::filesystem::path& file) {
  const std::string doc = nphost_child::file_text(std::string(NP_SOURCE_DIR) + "/docs/registry-file.md");
  const size_t start = doc.find("```\n") + 4;
  std::ofstream(file) << doc.substr(start, doc.find("```", start) - start);
}

// A client whose request header has no end within the HTTP gate's 100000 bytes, to requests.pcap.
void write_endless_header(const std::filesystem::path& capture) {
  using capture_builders::Side;
  capture_builders::TcpConversation conversation(capture_builders::v4_ends(0), capture_builders::kStartNs);
  conversation.handshake();
  conversation.data(Side::kClient, "GET / HTTP/1.1\r\nHost: example.org\r\n");
  const std::string header_line = "X-Filler: " + std::string(1388, 'a') + "\r\n";
  for (int i = 0; i < 75; ++i) conversation.data(Side::kClient, header_line);
  conversation.fin(Side::kClient).fin(Side::kServer);
  capture_builders::write_capture(capture, capture_builders::Format::kPcap, captures::LinkType::kEthernet,
                                  conversation.frames());
}

// The causes nphost knows, by the line that tells one and the words the summary then says.
const struct {
  const char* line;
  const char* words;
} kCauses[] = {
    {"PktSignatures_Reload failed: 0xC0000034",
     "expected, as the policy turns on the packet-signature base but carries no PktSignatures"},
    {"URLBlackWhiteLists_Reload failed: 0xC0000034", "expected, as the policy turns on the URL lists but carries no url_"},
    {"HTTPBlockedPageData_Reload failed: 0xC0000034",
     "expected, as the policy turns on the block page but carries no block_page"},
    {"IDSSigBases_Reload failed: 0xC0000034", "expected, as the policy turns on the IDS signature bases but carries no ids_bases"},
    {"IPBlackWhiteLists_Reload failed: 0xC0000034", "expected, as the policy turns on the IP lists but carries no ip_lists"},
    {"WinTMBases_Reload failed: 0xC0000034", "expected, as the policy turns on the telemetry bases but carries no telemetry"},
    {"OpenLog failed: 0xC000003A", "expected, as the audit file's folder C:\\ProgramData does not exist in the sandbox"},
    {"HttpProxyOnStreamDataItem failed: 0xE0010002",
     "expected, as the HTTP gate dropped a connection whose request header has no end within 100000 bytes"},
    {"MmGetKernelModuleRoutineAddress(FwpsInjectMacSendAsync0) failed: 0xC0000225",
     "expected, as the OS profile 6.1.7601 has no MAC-frame layers"},
};

// Every run of the examples counts every error line it logged as expected, and says in words each
// cause it knows of the lines it logged; each row of the table is a line one of them logged.
TEST(NphostReplayErrorLinesTest, TheExampleRunsLogOnlyTheErrorLinesTheTableExpects) {
  const auto replay = [](const char* policy, const char* host, std::vector<const char*> captures,
                         std::vector<std::string> options = {}) {
    std::vector<std::string> arguments{"replay", "--policy", kExamples + "/policy/" + policy, "--host",
                                       kExamples + "/hosts/" + host + ".txt", "--registry",
                                       kExamples + "/registry/base.reg"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    for (const char* capture : captures) arguments.push_back(kExamples + "/captures/" + capture + ".pcap");
    return arguments;
  };
  const auto tour = [](const char* scenario, std::vector<std::string> options = {}) {
    std::vector<std::string> arguments{"tour", kExamples + "/scenarios/" + scenario};
    arguments.insert(arguments.end(), options.begin(), options.end());
    return arguments;
  };
  // Without component 1, each under its example policy: the web client, the HTTP gate, the SMB
  // gate, host A of the two-host transforms (its peer's captured answers plain), the malformed
  // packets, the packet filter's levels (a mandatory authentication rule) on the default system and
  // on one without the optional layers; the tour's scenarios that ask component 1 a name it does not
  // know, end processes with their sockets open, play a loopback connection and one its inspector
  // disconnects, probe a buffer's size and ask the owner of closed sockets.
  std::vector<DocumentedRun> runs = {
      {"web client", replay("base.json", "http", {"http"})},
      {"HTTP gate", replay("http_gate.json", "http-gate", {"http-gate"})},
      {"SMB gate", replay("smb.json", "smb-server", {"smb3-deny", "smb1-deny"})},
      {"two hosts", replay("transforms.json", "two-hosts-a", {"two-hosts"})},
      {"malformed", replay("malformed.json", "malformed", {"malformed"})},
      {"packet filter", replay("packet_filter.json", "mixed", {"mixed"}, {"--filter-lines"})},
      {"packet filter on 6.0.6002", replay("packet_filter.json", "mixed", {"mixed"}, {"--os-profile", "6.0.6002"})},
      {"names, sockets and lives", tour("main.json", {"--only", "names", "sockets", "lives"})},
      {"frames", tour("frames.json")},
      {"endpoint monitor", tour("endpoint-monitor.json")},
  };
  // The replays docs/*.md shows; each example policy over the HTTP capture; each named OS profile;
  // docs/registry-file.md's sample, and a registry whose audit file is in a folder the sandbox
  // lacks; the stream gates' blocks through the shipped image; a request header the HTTP gate drops
  // for want of an end.
  const testing_support::ScratchDir scratch;
  const std::string examples = kExamples;
  const auto over_http = [&](const std::string& policy, std::vector<std::string> options = {}) {
    std::vector<std::string> arguments{"replay", "--policy", policy, "--host", examples + "/hosts/http.txt",
                                       "--registry", examples + "/registry/base.reg"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.push_back(examples + "/captures/http.pcap");
    return arguments;
  };
  const std::vector<DocumentedRun> documented = documented_replays();
  EXPECT_GE(documented.size(), 7u) << "the docs' replays are not found";
  runs.insert(runs.end(), documented.begin(), documented.end());
  for (const auto& entry : std::filesystem::directory_iterator(examples + "/policy")) {
    runs.push_back({"policy " + entry.path().filename().string(), over_http(entry.path().string())});
  }
  for (const std::string& profile : wfp::control::os_profile_names()) {
    runs.push_back({"OS profile " + profile, over_http(examples + "/policy/base.json", {"--os-profile", profile})});
  }
  // Policies that each turn on one base they do not carry (a failed load stops the ones after it):
  // the base, the policy's IDSConfig and what else it carries.
  const struct {
    const char* base;
    const char* ids_config;
    const char* carried;
  } kBasesMissing[] = {
      {"PktSignatures", R"({"signature_intrusion_detection_on": true})", ""},
      {"ids_bases", R"({"signature_intrusion_detection_on": true, "packet_signatures_on": false, "inspection_flags": 1})", ""},
      {"url_black", R"({"url_list_flags": 5, "inspection_flags": 17})", R"(, "block_page": {"page": []})"},
      {"block_page", R"({"url_list_flags": 5, "inspection_flags": 17})",
       R"(, "url_black": {"name": "b", "compressed": false, "information": [], "rules": []})"},
      {"ip_lists", R"({"second_ip_list_group_flags": 3})", ""},
      {"telemetry", R"({"telemetry_bases_on": true})", ""},
  };
  for (const auto& missing : kBasesMissing) {
    const std::filesystem::path policy = scratch / (std::string("without-") + missing.base + ".json");
    std::ofstream(policy) << R"({"CurrentServerPolicy": {"IDSConfig": )" << missing.ids_config << "}" << missing.carried
                          << "}\n";
    runs.push_back({std::string("a policy without its ") + missing.base, over_http(policy.string())});
  }

  const std::filesystem::path sample = scratch / "sample.reg";
  write_registry_sample(sample);
  runs.push_back({"registry-file.md's sample", over_http(examples + "/policy/base.json", {"--registry", sample.string()})});
  const std::filesystem::path folder_missing = scratch / "folder-missing.reg";
  std::ofstream(folder_missing) << "[\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Corbel\\Parameters]\n"
                                   "\"AuditFile\"=sz:\"C:\\\\ProgramData\\\\audit.log\"\n";
  runs.push_back({"audit folder missing",
                  over_http(examples + "/policy/base.json", {"--registry", folder_missing.string()})});
  // Through the shipped image, which tells no reports: the stream gates' blocks without a cause.
  for (const char* policy : {"http_gate.json", "raw_stream_signatures.json"}) {
    runs.push_back({std::string(policy) + " on the shipped image",
                    {"replay", "--gatrel", NPHOST_SHIPPED_GATREL, "--policy", examples + "/policy/" + policy, "--host",
                     examples + "/hosts/http-gate.txt", "--registry", examples + "/registry/base.reg",
                     examples + "/captures/http-gate.pcap", examples + "/captures/http.pcap"}});
  }
  const std::filesystem::path endless = scratch / "requests.pcap";
  write_endless_header(endless);
  const std::filesystem::path client = scratch / "client.txt";
  std::ofstream(client) << "nic 1 mac 02-00-00-00-00-05 address 192.0.2.5\n"
                           "peer 198.51.100.20 as 198.51.100.80 mac 02-00-00-00-00-80\n"
                           "process 3100 C:\\Windows\\System32\\curl.exe\n"
                           "endpoint tcp * process 3100\n";
  runs.push_back({"header without an end",
                  {"replay", "--policy", examples + "/policy/http_gate.json", "--host", client.string(), "--registry",
                   examples + "/registry/base.reg", endless.string()}});

  const std::vector<Ran> ran = run_all(runs);
  std::set<std::string> logged_by_any;
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(runs[i].name);
    const Outcome& outcome = ran[i].outcome;
    EXPECT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
    const std::vector<std::string> row = lines_starting(outcome.out, "  driver log ");
    ASSERT_EQ(row.size(), 1u) << outcome.out;
    EXPECT_TRUE(row.front().ends_with(" 0 unexpected error(s)")) << nphost_child::without_driver_log(outcome.out);
    const std::set<std::string> logged = error_messages(ran[i].log);
    logged_by_any.insert(logged.begin(), logged.end());
    for (const auto& cause : kCauses) {
      const bool said = !lines_starting(outcome.out, std::string("    ") + cause.words).empty();
      EXPECT_EQ(said, logged.contains(cause.line)) << cause.words << "\n" << nphost_child::without_driver_log(outcome.out);
    }
  }
  // Without the endpoint-closure layer a connection's filter goes when the engine stops, its
  // deletion failing one way or the other as the stop has got on.
  const std::set<std::string> either = {"FwpmFilterDeleteById0 failed: 0xC002001B",
                                        "FwpmFilterDeleteById0 failed: 0xC0220010"};
  // A socket of an ended process is looked up by address only when the process monitor removed the
  // process before the resource-release callout asked: the run's timing decides whether it is logged.
  const std::set<std::string> by_timing = {"Lookup for NetAddr failed: 0xC0000225"};
  for (const nphost::ExpectedErrorLine& line : nphost::expected_error_lines()) {
    const std::string message(line.message);
    if (by_timing.contains(message)) continue;
    const bool seen = either.contains(message)
                          ? std::ranges::any_of(either, [&](const std::string& one) { return logged_by_any.contains(one); })
                          : logged_by_any.contains(message);
    EXPECT_TRUE(seen) << "no example run logs " << message;
  }
}

}  // namespace replay_error_lines_test
