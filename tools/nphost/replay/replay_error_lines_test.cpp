// The table of the drivers' error lines a run expects (expected_errors.h), held to the example
// replays that bring them: each replay's summary counts every error line it logged as expected,
// and each row of the table is a line one of them logged. A line outside the table, or one of the
// table's without its set-up, counts as unexpected (replay_run_test.cpp, replay_transforms_test.cpp).

#include <gtest/gtest.h>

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

TEST(NphostReplayErrorLinesTest, TheExampleReplaysLogOnlyTheErrorLinesTheTableExpects) {
  // Without component 1, each under its example policy: the web client, the HTTP gate, the SMB
  // gate, host A of the two-host transforms (its peer's captured answers plain), the malformed
  // packets.
  const struct {
    const char* policy;
    const char* host;
    std::vector<const char*> captures;
  } replays[] = {
      {"base.json", "http", {"http"}},
      {"http_gate.json", "http-gate", {"http-gate"}},
      {"smb.json", "smb-server", {"smb3-deny", "smb1-deny"}},
      {"transforms.json", "two-hosts-a", {"two-hosts"}},
      {"malformed.json", "malformed", {"malformed"}},
  };
  std::vector<std::unique_ptr<testing_support::ScratchDir>> scratches;
  std::vector<pid_t> children;
  for (const auto& replay : replays) {
    scratches.push_back(std::make_unique<testing_support::ScratchDir>());
    std::vector<std::string> arguments{"replay",
                                       "--policy",
                                       kExamples + "/policy/" + replay.policy,
                                       "--host",
                                       kExamples + "/hosts/" + replay.host + ".txt",
                                       "--registry",
                                       kExamples + "/registry/base.reg",
                                       "--out",
                                       (*scratches.back() / "out").string()};
    for (const char* capture : replay.captures) arguments.push_back(kExamples + "/captures/" + capture + ".pcap");
    children.push_back(nphost_child::start_nphost(*scratches.back(), arguments));
  }
  std::set<std::string> logged;
  for (size_t i = 0; i < children.size(); ++i) {
    SCOPED_TRACE(replays[i].host);
    ASSERT_NE(children[i], 0);
    const Outcome outcome = nphost_child::wait_for_nphost(*scratches[i], children[i]);
    ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
    const std::vector<std::string> row = lines_starting(outcome.out, "  driver log ");
    ASSERT_EQ(row.size(), 1u) << outcome.out;
    EXPECT_TRUE(row.front().ends_with(" expected error(s), 0 unexpected error(s)")) << row.front();
    EXPECT_EQ(row.front().find(" 0 expected error(s)"), std::string::npos) << row.front();
    const std::set<std::string> messages =
        error_messages(nphost_child::file_text(*scratches[i] / "out" / "drivers.log"));
    logged.insert(messages.begin(), messages.end());
  }
  for (const nphost::ExpectedErrorLine& line : nphost::expected_error_lines()) {
    EXPECT_EQ(logged.count(std::string(line.message)), 1u) << "no example replay logs " << line.message;
  }
}

}  // namespace replay_error_lines_test
