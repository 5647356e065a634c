// nphost replay over the capture of malformed packets (examples/captures/malformed.pcap) under the
// example policy that turns the invalid-packet-format detector on with a report
// (examples/policy/malformed.json): the findings the drivers' log holds, in frame order, nphost's
// names of them, and their reports.
//
// What reaches the detector is what the replay hands the drivers: re-addressing computes the TCP
// and UDP checksums again (so their faults are gone, and a UDP length below the datagram becomes a
// checksum finding over the whole datagram), fragments wait for the rest of their datagram, and a
// header the packet filter cannot parse stops before the access levels.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "captures/capture_file.h"
#include "captures/frame.h"
#include "testing/nphost/nphost_child_test_support.h"
#include "testing/support/scratch.h"

namespace replay_malformed_test {

using nphost_child::lines_starting;
using nphost_child::Outcome;
using nphost_child::run_nphost;

const std::string kExamples = NPHOST_EXAMPLES_DIR;

// The messages of the "Bad format detected" lines of a drivers' log, in order.
std::vector<std::string> findings(const std::string& log_path) {
  std::ifstream in(log_path);
  std::vector<std::string> found;
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find("| info | Bad format detected: ");
    if (at != std::string::npos) found.push_back(line.substr(at + 9));
  }
  return found;
}

TEST(NphostReplayMalformedTest, TheDetectorsFindingsAreLoggedAndReported) {
  const testing_support::ScratchDir scratch;
  const Outcome outcome = run_nphost(
      scratch, {"replay", "--policy", kExamples + "/policy/malformed.json", "--host", kExamples + "/hosts/malformed.txt",
                "--registry", kExamples + "/registry/base.reg", "--out", (scratch / "out").string(),
                kExamples + "/captures/malformed.pcap"});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  // The drivers' line ({check code in decimal - value 1 - value 2}) and nphost's name of the finding.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Bad format detected: {70254597-3-0}", "TCP flags SYN+FIN"},
      {"Bad format detected: {70254597-0-0}", "TCP flags none"},
      {"Bad format detected: {70320132-6-0}", "TCP reserved bits (bits 6)"},
      {"Bad format detected: {70385666-0-80}", "TCP zero port (source 0, destination 80)"},
      {"Bad format detected: {68288521-21-8}", "TCP option past the header (at 21, length 8)"},
      {"Bad format detected: {68222984-21-0}", "TCP option of length 0 (at 21)"},
      {"Bad format detected: {67108870-21-3}", "TCP option after the end of the options (at 21, option 3)"},
      {"Bad format detected: {68288515-20-60}", "TCP header past the segment (segment 20, header 60)"},
      // a UDP length above the datagram
      {"Bad format detected: {51445761-40-19}", "UDP length not the datagram's (40, 19)"},
      // a UDP length below it: the checksum over it all
      {"Bad format detected: {52428803-57119-0}", "UDP checksum (residue 57119)"},
      {"Bad format detected: {53608452-0-0}", "UDP zero destination port"},
      {"Bad format detected: {36700165-8-1}", "ICMP code (type 8, code 1)"},  // an echo with code 1
      {"Bad format detected: {35651586-52109-0}", "ICMP checksum (residue 52109)"},
      // a router solicitation too long
      {"Bad format detected: {34734086-10-12}", "ICMP message too long for its type (type 10, length 12)"},
      // a timestamp too long
      {"Bad format detected: {34734086-13-24}", "ICMP message too long for its type (type 13, length 24)"},
      // an unreachable quoting too little
      {"Bad format detected: {34668547-3-32}", "ICMP message too short for its type (type 3, length 32)"},
      {"Bad format detected: {36700165-3-16}", "ICMP code (type 3, code 16)"},  // an unreachable with code 16
      // an unreachable quoting an error
      {"Bad format detected: {36700169-11-0}", "ICMP error quoting an error (quoted type 11)"},
      // a time exceeded with unused bytes
      {"Bad format detected: {36765704-11-1}", "ICMP unused field set (type 11, value 1)"},
      {"Bad format detected: {16777219-21-7}", "IPv4 option after the end of the options (at 21, option 7)"},
      {"Bad format detected: {20054028-0-0}", "IPv4 protocol 0"},
      {"Bad format detected: {19988493-0-0}", "IPv4 reserved flag"},
  };
  std::vector<std::string> logged;
  std::vector<std::string> named;
  for (const auto& [line, name] : expected) {
    logged.push_back(line);
    named.push_back("nphost: bad format: " + name);
  }
  EXPECT_EQ(findings((scratch / "out" / "drivers.log").string()), logged) << outcome.out;
  EXPECT_EQ(lines_starting(outcome.out, "nphost: bad format: "), named) << outcome.out;
  // Every finding is reported: at once when its kind was quiet, else counted into the clean-up's
  // aggregated report.
  size_t reported = 0;
  for (const std::string& line : lines_starting(outcome.out, "  audit: ")) {
    EXPECT_NE(line.find("| N_IPS_PktCheck | "), std::string::npos) << line;
    const size_t at = line.find("OptNumData=");
    ASSERT_NE(at, std::string::npos) << line;
    reported += std::stoul(line.substr(at + 11));
  }
  EXPECT_EQ(reported, expected.size()) << outcome.out;
}

// The capture without the frames that do not parse: the packet filter still drops the packets whose
// header it cannot prepare, and those error lines count as expected, the format checks refusing the
// packets that bring them.
TEST(NphostReplayMalformedTest, ThePacketFiltersErrorLinesAreExpectedForPacketsTheChecksRefuse) {
  const testing_support::ScratchDir scratch;
  const captures::Capture capture = captures::read_capture(kExamples + "/captures/malformed.pcap");
  const std::filesystem::path parsable = scratch / "parsable.pcap";
  {
    captures::CaptureWriter writer(parsable);
    for (const captures::CapturedFrame& frame : capture.frames) {
      if (captures::parse_frame(capture.link, frame.bytes)) writer.write(frame.time_ns, frame.bytes);
    }
    writer.close();
  }
  const Outcome outcome = run_nphost(
      scratch, {"replay", "--policy", kExamples + "/policy/malformed.json", "--host", kExamples + "/hosts/malformed.txt",
                "--registry", kExamples + "/registry/base.reg", "--out", (scratch / "out").string(), parsable.string()});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  ASSERT_EQ(lines_starting(outcome.out, "nphost: replayed parsable: 34 frame(s), 34 at the MAC layer only, 0 unparsable")
                .size(),
            1u)
      << outcome.out;
  const std::string log = nphost_child::file_text(scratch / "out" / "drivers.log");
  EXPECT_NE(log.find("| err  | parse incoming with no additional header failed: 0xC00000EF"), std::string::npos);
  const std::vector<std::string> row = lines_starting(outcome.out, "  driver log ");
  ASSERT_EQ(row.size(), 1u) << outcome.out;
  EXPECT_TRUE(row.front().ends_with(", 0 unexpected error(s)")) << row.front();
}

}  // namespace replay_malformed_test
