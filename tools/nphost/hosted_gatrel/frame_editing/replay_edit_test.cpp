// Packets the pipeline edits reach the wire edited, and the others as they would have without the
// edits: the example HTTP capture replayed by nphost with frame filtering on, once over an image
// that absorbs and re-injects every frame as it came and once over the frame-editing image, which
// absorbs every frame too (outbound IPv4
// packets with an odd identification leave with time to live 7 and their checksum to match), the
// two wire outputs compared frame by frame.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "captures/capture_file.h"
#include "captures/checksums.h"
#include "captures/frame.h"
#include "testing/support/scratch.h"

namespace {

const std::string kExamples = NPHOST_EXAMPLES_DIR;

std::string text_of(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs a command line, its output into `log`; its exit code.
int run(const std::string& command, const std::filesystem::path& log) {
  const int status = std::system((command + " > " + log.string() + " 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The wire output of a replay of the capture over `gatrel` (empty: nphost's default image, with the
// shipped filter), and nphost's line on what became of the frame lists.
captures::Capture replay_wire(const testing_support::ScratchDir& scratch, const std::string& name,
                              const std::string& policy, const std::string& gatrel, std::string* lists = nullptr) {
  const std::filesystem::path out = scratch / name;
  std::string command = std::string(NPHOST_PATH) + " replay --host " + kExamples + "/hosts/http.txt --registry " +
                        kExamples + "/registry/base.reg --policy " + policy + " --out " + out.string();
  if (!gatrel.empty()) command += " --gatrel " + gatrel;
  command += " " + kExamples + "/captures/http.pcap";
  const std::filesystem::path log = scratch / (name + ".log");
  const int code = run(command, log);
  const std::string text = text_of(log);
  EXPECT_EQ(code, 0) << text;
  EXPECT_NE(text.find("nphost: no pool block left"), std::string::npos) << text;
  const size_t line = text.find("nphost: http: ");
  if (lists != nullptr && line != std::string::npos) {
    *lists = text.substr(line + 14, text.find('\n', line) - line - 14);
  }
  return captures::read_capture(out / "http.wire.pcap");
}

// Every list of the capture (38 frames, one a list) went one way: with the shipped filter and no
// rules the IPv4 TCP and UDP lists pass untouched (FastMatch) and the others are filtered, allowed
// and re-injected; the keeping image absorbs and re-injects every list.
TEST(ReplayListsTest, TheShippedFilterPassesTcpAndUdpListsAndTheKeepingImageAbsorbsAndReinjectsEvery) {
  const testing_support::ScratchDir scratch;
  const std::string policy = (scratch / "frames.reg").string();
  ASSERT_EQ(run(std::string(SD87C_PATH) + " compile " + kExamples + "/policy/frames.json -o " + policy,
                scratch / "sd87c.log"),
            0);
  std::string lists;
  replay_wire(scratch, "shipped", policy, "", &lists);
  EXPECT_EQ(lists,
            "26 list(s) passed untouched, 12 absorbed and re-injected (12 frame(s) out again), 0 blocked; 0 "
            "packet(s) dropped");
  replay_wire(scratch, "kept", policy, KEEPING_GATREL_PATH, &lists);
  EXPECT_EQ(lists,
            "0 list(s) passed untouched, 38 absorbed and re-injected (38 frame(s) out again), 0 blocked; 0 "
            "packet(s) dropped");
}

TEST(ReplayEditTest, EditedFramesLeaveEditedAndTheOthersByteForByte) {
  const testing_support::ScratchDir scratch;
  const std::string policy = (scratch / "frames.reg").string();
  ASSERT_EQ(run(std::string(SD87C_PATH) + " compile " + kExamples + "/policy/frames.json -o " + policy,
                scratch / "sd87c.log"),
            0)
      << text_of(scratch / "sd87c.log");

  const captures::Capture kept = replay_wire(scratch, "kept", policy, KEEPING_GATREL_PATH);
  const captures::Capture edited = replay_wire(scratch, "edited", policy, EDITING_GATREL_PATH);
  ASSERT_EQ(edited.frames.size(), kept.frames.size());
  ASSERT_FALSE(kept.frames.empty());
  size_t changed = 0;
  size_t same = 0;
  for (size_t i = 0; i < kept.frames.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    std::vector<UINT8> expected = kept.frames[i].bytes;
    const std::optional<captures::ParsedFrame> parsed = captures::parse_frame(kept.link, expected);
    ASSERT_TRUE(parsed.has_value());
    const bool rewritten =
        parsed->ether_type == 0x0800 && parsed->network.size() >= 20 && (parsed->network[5] & 1) != 0;
    if (rewritten) {
      const size_t at = static_cast<size_t>(parsed->network.data() - expected.data());
      const size_t header = (expected[at] & 0x0Fu) * 4u;
      expected[at + 8] = 7;
      captures::fill_ipv4_header_checksum(std::span<UINT8>(expected.data() + at, header));
      ++changed;
    } else {
      ++same;
    }
    EXPECT_EQ(edited.frames[i].bytes, expected);
  }
  EXPECT_GT(changed, 0u);
  EXPECT_GT(same, 0u);
}

}  // namespace
