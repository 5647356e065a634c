// nphost replay over the tracking capture (a download, an exchange ended by a reset, a connect to a
// closed port, UDP datagrams) under the example policy that tracks connections with strict SEQ/ACK
// checking (examples/policy/conn_track.json): the flows Gatrel holds once the capture has played,
// a line each after the count, and no clean packet found invalid.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "testing/nphost/nphost_child_test_support.h"
#include "testing/support/scratch.h"

namespace replay_tracked_flows_test {

using nphost_child::lines_starting;
using nphost_child::Outcome;
using nphost_child::run_nphost;

const std::string kExamples = NPHOST_EXAMPLES_DIR;

// The lines after "nphost: tracked flows: <n>", as many as it says.
std::vector<std::string> flow_block(const std::string& out) {
  std::istringstream in(nphost_child::without_driver_log(out));
  std::vector<std::string> block;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("nphost: tracked flows: ")) {
      const size_t count = std::stoul(line.substr(line.rfind(' ') + 1));
      for (std::string flow; block.size() < count && std::getline(in, flow);) block.push_back(flow);
      break;
    }
  }
  return block;
}

TEST(NphostReplayTrackedFlowsTest, TheTrackingCapturesFlowsArePrintedAfterTheReplay) {
  const testing_support::ScratchDir scratch;
  const Outcome outcome = run_nphost(
      scratch, {"replay", "--policy", kExamples + "/policy/conn_track.json", "--host", kExamples + "/hosts/tracking.txt",
                "--registry", kExamples + "/registry/base.reg", "--out", (scratch / "out").string(),
                kExamples + "/captures/tracking.pcap"});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  ASSERT_EQ(lines_starting(outcome.out, "nphost: tracked flows: ").size(), 1u) << outcome.out;
  std::vector<std::string> flows = flow_block(outcome.out);
  std::sort(flows.begin(), flows.end());
  // The reset ends the nc exchange; a reset answering a SYN leaves its connection at "SYN seen".
  const std::vector<std::string> expected = {
      "  flow: tcp out 192.0.2.5:38400 -> 198.51.100.70:8080, state 13 (closed), mask 0xBD",
      "  flow: tcp out 192.0.2.5:40918 -> 198.51.100.70:7001, state 3 (SYN seen), mask 0xBD",
      "  flow: tcp out 192.0.2.5:55614 -> 198.51.100.70:7000, state 13 (closed), mask 0xBD",
      "  flow: udp out 192.0.2.5:56796 -> 198.51.100.70:7002, mask 0x3D",
  };
  EXPECT_EQ(flows, expected) << outcome.out;
  // Strict checking found every captured packet valid.
  EXPECT_TRUE(lines_starting(outcome.out, "  audit: ").empty()) << outcome.out;
  EXPECT_EQ(lines_starting(outcome.out, "  audit lines          0").size(), 1u) << outcome.out;
}

// The shipped image has none of the hosted routines: the same replay through it plays every
// conversation and prints no tracked flow; --filter-lines, which needs them, is refused before the
// kernel starts.
TEST(NphostReplayTrackedFlowsTest, TheShippedImageReplaysWithoutTheHostedRoutines) {
  const testing_support::ScratchDir scratch;
  const std::vector<std::string> arguments = {
      "replay",      "--policy", kExamples + "/policy/conn_track.json", "--host", kExamples + "/hosts/tracking.txt",
      "--registry",  kExamples + "/registry/base.reg", "--out", (scratch / "out").string(), "--gatrel",
      NPHOST_SHIPPED_GATREL, kExamples + "/captures/tracking.pcap"};
  const Outcome outcome = run_nphost(scratch, arguments);
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  EXPECT_NE(nphost_child::file_text(scratch / "out" / "drivers.log").find("nphost: loaded libgatrel.so, DriverEntry"),
            std::string::npos);
  EXPECT_EQ(lines_starting(outcome.out, "nphost: conversation ").size(), 4u) << outcome.out;
  EXPECT_TRUE(lines_starting(outcome.out, "nphost: tracked flows").empty()) << outcome.out;
  EXPECT_TRUE(outcome.out.ends_with("nphost: done\n")) << outcome.out;

  std::vector<std::string> filter_lines = arguments;
  filter_lines.insert(filter_lines.begin() + 1, "--filter-lines");
  const Outcome refused = run_nphost(scratch, filter_lines);
  EXPECT_EQ(refused.exit_code, 2) << refused.out << refused.err;
  EXPECT_EQ(refused.err, std::string("nphost: ") + NPHOST_SHIPPED_GATREL +
                             ": --filter-lines needs Gatrel's hosted image, which exports HostedPacketFilterObserver\n");
  EXPECT_EQ(refused.out, "");
}

}  // namespace replay_tracked_flows_test
