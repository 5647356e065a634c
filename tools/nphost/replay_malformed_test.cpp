// nphost replay over the capture of malformed packets (examples/captures/malformed.pcap) under the
// example policy that turns the invalid-packet-format detector on with a report
// (examples/policy/malformed.json): the findings the drivers' log holds, in frame order, and their
// reports.
//
// What reaches the detector is what the replay hands the drivers: re-addressing computes the TCP
// and UDP checksums again (so their faults are gone, and a UDP length below the datagram becomes a
// checksum finding over the whole datagram), fragments wait for the rest of their datagram, and a
// header the packet filter cannot parse stops before the access levels.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "nphost_child_test_support.h"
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
  // {check code in decimal - value 1 - value 2}
  const std::vector<std::string> expected = {
      "Bad format detected: {70254597-3-0}",       // TCP flags SYN+FIN
      "Bad format detected: {70254597-0-0}",       // no TCP flags
      "Bad format detected: {70320132-6-0}",       // TCP reserved bits
      "Bad format detected: {70385666-0-80}",      // a zero TCP port
      "Bad format detected: {68288521-21-8}",      // a TCP option past the header
      "Bad format detected: {68222984-21-0}",      // a TCP option of length 0
      "Bad format detected: {67108870-21-3}",      // a TCP option after the end
      "Bad format detected: {68288515-20-60}",     // a data offset past the segment
      "Bad format detected: {51445761-40-19}",     // a UDP length above the datagram
      "Bad format detected: {52428803-57119-0}",   // a UDP length below it: the checksum over it all
      "Bad format detected: {53608452-0-0}",       // a zero UDP destination port
      "Bad format detected: {36700165-8-1}",       // an echo with code 1
      "Bad format detected: {35651586-52109-0}",   // a wrong ICMP checksum
      "Bad format detected: {34734086-10-12}",     // a router solicitation too long
      "Bad format detected: {34734086-13-24}",     // a timestamp too long
      "Bad format detected: {34668547-3-32}",      // an unreachable quoting too little
      "Bad format detected: {36700165-3-16}",      // an unreachable with code 16
      "Bad format detected: {36700169-11-0}",      // an unreachable quoting an error
      "Bad format detected: {36765704-11-1}",      // a time exceeded with unused bytes
      "Bad format detected: {16777219-21-7}",      // an IP option after the end
      "Bad format detected: {20054028-0-0}",       // protocol 0
      "Bad format detected: {19988493-0-0}",       // the reserved flag
  };
  EXPECT_EQ(findings((scratch / "out" / "drivers.log").string()), expected) << outcome.out;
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

}  // namespace replay_malformed_test
