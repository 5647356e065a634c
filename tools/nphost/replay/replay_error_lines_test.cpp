// The table of the drivers' error lines a run expects (expected_errors.h), held to the example
// runs that bring them: each run's summary counts every error line it logged as expected, and
// each row of the table is a line one of them logged. A line outside the table, or one of the
// table's without its set-up, counts as unexpected (replay_run_test.cpp, replay_transforms_test.cpp).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "output/expected_errors.h"
#include "testing/nphost/nphost_child_test_support.h"
#include "testing/support/scratch.h"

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

// A good run of the examples has no unexpected error line: each of these runs counts every error
// line it logged as expected, and each row of the table is a line one of them logged.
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
  const struct {
    const char* name;
    std::vector<std::string> arguments;
  } runs[] = {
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
  std::vector<std::unique_ptr<testing_support::ScratchDir>> scratches;
  std::vector<pid_t> children;
  for (const auto& run : runs) {
    scratches.push_back(std::make_unique<testing_support::ScratchDir>());
    std::vector<std::string> arguments = run.arguments;
    if (arguments.front() == "replay") arguments.insert(arguments.end() - 1, {"--out", (*scratches.back() / "out").string()});
    children.push_back(nphost_child::start_nphost(*scratches.back(), arguments));
  }
  std::set<std::string> logged;
  for (size_t i = 0; i < children.size(); ++i) {
    SCOPED_TRACE(runs[i].name);
    ASSERT_NE(children[i], 0);
    const Outcome outcome = nphost_child::wait_for_nphost(*scratches[i], children[i]);
    ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
    const std::vector<std::string> row = lines_starting(outcome.out, "  driver log ");
    ASSERT_EQ(row.size(), 1u) << outcome.out;
    EXPECT_TRUE(row.front().ends_with(" expected error(s), 0 unexpected error(s)")) << row.front() << "\n"
                                                                                       << outcome.out;
    // A replay's drivers' log goes to its output folder, a tour's to the terminal.
    const std::filesystem::path log = *scratches[i] / "out" / "drivers.log";
    const std::set<std::string> messages =
        error_messages(std::filesystem::exists(log) ? nphost_child::file_text(log) : outcome.out);
    logged.insert(messages.begin(), messages.end());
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
                          ? std::ranges::any_of(either, [&](const std::string& one) { return logged.contains(one); })
                          : logged.contains(message);
    EXPECT_TRUE(seen) << "no example run logs " << message;
  }
}

}  // namespace replay_error_lines_test
