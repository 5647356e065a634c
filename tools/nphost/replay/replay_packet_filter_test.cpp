// nphost replay --filter-lines over the mixed capture (ARP, ICMP, fragments of both families,
// neighbour discovery, TCP and UDP both ways) under the example packet filter policy
// (examples/policy/packet_filter.json): each frame's line of what the packet filter decided, in
// the terminal and as events, and the rejects its rejecting rule sent, read by tshark. Under the
// same policy an ICMP "fragmentation needed" message reaches the host's stack with the room the
// packet transforms need taken off its next-hop MTU, and each fragment of a translated datagram
// is rewritten.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "captures/capture_file.h"
#include "testing/nphost/nphost_child_test_support.h"
#include "testing/nphost/output_capture_test_support.h"
#include "testing/support/scratch.h"

namespace replay_packet_filter_test {

using nphost_child::lines_starting;
using nphost_child::Outcome;
using nphost_child::run_nphost;

const std::string kExamples = NPHOST_EXAMPLES_DIR;

Outcome replay_mixed(const testing_support::ScratchDir& scratch, bool filter_lines) {
  const std::string policy = nphost_child::compiled_example_policy(scratch, "packet_filter.json");
  std::vector<std::string> arguments{"replay",   "--host",  kExamples + "/hosts/mixed.txt",
                                     "--registry", kExamples + "/registry/base.reg",
                                     "--policy", policy,    "--out",
                                     (scratch / "out").string(), "--events", (scratch / "events.jsonl").string()};
  if (filter_lines) arguments.push_back("--filter-lines");
  arguments.push_back(kExamples + "/captures/mixed.pcap");
  return run_nphost(scratch, arguments);
}

std::vector<nlohmann::json> filter_events(const testing_support::ScratchDir& scratch) {
  std::vector<nlohmann::json> events;
  std::ifstream in(scratch / "events.jsonl");
  for (std::string line; std::getline(in, line);) {
    nlohmann::json event = nlohmann::json::parse(line);
    if (event["event"] == "packet_filter") events.push_back(std::move(event));
  }
  return events;
}

std::vector<UINT8> bytes_of(const std::string& hex) {
  std::vector<UINT8> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<UINT8>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// Each frame's line, as the terminal shows it. Frames of the TCP conversation the mandatory
// authentication rule drops reach the MAC layer only while the host sends (its SYN and the
// retransmissions). The host's UDP datagram (frame 25) leaves from the engine's thread once its
// flow is made, so its notes come with frame 25 or with frame 26: frame_lines() puts them with 26.
// The fragment that completes a datagram carries the verdict of the datagram assembled from it.
const std::vector<std::string> kExpectedLines = {
    "nphost: frame 1: FastMatch filter; out; permit",  // ARP request
    "nphost: frame 2: FastMatch filter; in; permit",   // ARP reply
    "nphost: frame 3: FastMatch filter; out; permit",  // ICMP echo
    "nphost: frame 4: FastMatch filter; in; permit",
    "nphost: frame 5: FastMatch filter; out; permit",  // a router solicitation
    "nphost: frame 6: FastMatch filter; stop 2 (IPv4 fragment)",
    "nphost: frame 7: FastMatch filter; stop 2 (IPv4 fragment); out; permit",
    "nphost: frame 8: FastMatch filter; stop 2 (IPv4 fragment)",
    "nphost: frame 9: FastMatch filter; stop 2 (IPv4 fragment); in; permit",
    "nphost: frame 10: FastMatch filter; out; permit",  // neighbour solicitation
    "nphost: frame 11: FastMatch filter; in; permit",
    "nphost: frame 12: FastMatch filter; stop 3 (IPv6 fragment)",
    "nphost: frame 13: FastMatch filter; stop 3 (IPv6 fragment); out; permit",
    "nphost: frame 14: FastMatch filter; stop 3 (IPv6 fragment)",
    "nphost: frame 15: FastMatch filter; stop 3 (IPv6 fragment); in; permit",
    "nphost: frame 16: FastMatch filter; out; permit",
    "nphost: frame 18: FastMatch filter; audit NDIS_Auth denied, reason 3; drop 0xC0000001; preparation failed 0xC0000001",
    "nphost: frame 21: FastMatch filter; audit NDIS_Auth denied, reason 3; drop 0xC0000001; preparation failed 0xC0000001",
    "nphost: frame 22: FastMatch filter; audit NDIS_Auth denied, reason 3; drop 0xC0000001; preparation failed 0xC0000001",
    "nphost: frame 26: FastMatch filter; out; report NDIS_Norm allowed; permit; FastMatch filter; audit NDIS_Auth "
    "denied, reason 3; drop 0xC0000001; preparation failed 0xC0000001",
    "nphost: frame 28: FastMatch filter; in; report NDIS_Norm allowed; report NDIS_Trans allowed; permit",
    "nphost: frame 29: FastMatch filter; in; report NDIS_Eth denied; reject TCP RST+ACK, 54 bytes; drop 0xC0000001",
    "nphost: frame 31: FastMatch filter; in; report NDIS_Eth denied; reject ICMP 3/13, 82 bytes; drop 0xC0000001",
    "nphost: frame 33: FastMatch filter; in; report NDIS_Eth denied; reject ICMP 3/13, 82 bytes; drop 0xC0000001",
    "nphost: frame 35: FastMatch filter; in; report NDIS_Eth denied; reject ICMP 3/13, 82 bytes; drop 0xC0000001",
};

// The frame lines with the notes of frame 25, when it has a line, put at the front of frame 26's.
std::vector<std::string> frame_lines(std::vector<std::string> lines) {
  const std::string early = "nphost: frame 25: ";
  const std::string late = "nphost: frame 26: ";
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].starts_with(early) && lines[i + 1].starts_with(late)) {
      lines[i + 1] = late + lines[i].substr(early.size()) + "; " + lines[i + 1].substr(late.size());
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  return lines;
}

TEST(NphostReplayPacketFilterTest, EachFrameOfTheMixedCaptureGetsItsLineAndEvent) {
  const testing_support::ScratchDir scratch;
  const Outcome outcome = replay_mixed(scratch, true);
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  const std::vector<std::string> printed = lines_starting(outcome.out, "nphost: frame ");
  EXPECT_EQ(frame_lines(printed), kExpectedLines);
  std::vector<std::string> recorded;
  for (const nlohmann::json& event : filter_events(scratch)) {
    EXPECT_EQ(event["capture"], "mixed");
    std::string line = "nphost: frame " + std::to_string(event["frame"].get<size_t>()) + ": ";
    for (size_t n = 0; n < event["notes"].size(); ++n) {
      line += (n == 0 ? "" : "; ") + event["notes"][n].get<std::string>();
    }
    recorded.push_back(line);
  }
  EXPECT_EQ(recorded, printed);
}

// The rejecting rule's answers: the reset to the SYN and the ICMP messages to the later segments,
// as the events carry them and as the wire output holds the ICMP ones (the connection's own
// segments there are rebuilt from what each side got), each read by tshark without a fault.
TEST(NphostReplayPacketFilterTest, TheRejectsAreWellFormed) {
  const testing_support::ScratchDir scratch;
  const Outcome outcome = replay_mixed(scratch, true);
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  const std::filesystem::path rejects = scratch / "rejects.pcap";
  size_t count = 0;
  {
    captures::CaptureWriter writer(rejects);
    for (const nlohmann::json& event : filter_events(scratch)) {
      if (!event.contains("rejects")) continue;
      for (const nlohmann::json& hex : event["rejects"]) writer.write(++count, bytes_of(hex.get<std::string>()));
    }
    writer.close();
  }
  EXPECT_EQ(count, 4u);
  const captures::Capture read = captures::read_capture(rejects);
  ASSERT_EQ(read.frames.size(), 4u);
  EXPECT_EQ(read.frames[0].bytes.size(), 54u);
  EXPECT_EQ(read.frames[0].bytes[47], 0x14);  // RST+ACK
  size_t icmp_on_wire = 0;
  for (const captures::CapturedFrame& frame : captures::read_capture(scratch / "out" / "mixed.wire.pcap").frames) {
    if (frame.bytes.size() > 35 && frame.bytes[23] == 1 && frame.bytes[34] == 3 && frame.bytes[35] == 13) ++icmp_on_wire;
  }
  EXPECT_EQ(icmp_on_wire, 3u);
  output_capture_test::expect_clean_for_tshark(rejects);
  output_capture_test::expect_clean_for_tshark(scratch / "out" / "mixed.wire.pcap");
}

// Without --filter-lines the replay prints no frame line and records no such event; with tracking
// off it prints no tracked flow.
TEST(NphostReplayPacketFilterTest, NoFrameLinesUnlessAsked) {
  const testing_support::ScratchDir scratch;
  const Outcome outcome = replay_mixed(scratch, false);
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  EXPECT_TRUE(lines_starting(outcome.out, "nphost: frame ").empty());
  EXPECT_TRUE(filter_events(scratch).empty());
  EXPECT_TRUE(lines_starting(outcome.out, "nphost: tracked flows").empty()) << "the policy tracks nothing";
}

// The peer's "fragmentation needed" announced 1400: the stack reads 1338, the message's checksum
// computed again.
TEST(NphostReplayPacketFilterTest, AFragmentationNeededMessageReachesTheStackWithTheTransformsRoom) {
  const testing_support::ScratchDir scratch;
  const std::string policy = nphost_child::compiled_example_policy(scratch, "packet_filter.json");
  const Outcome outcome = run_nphost(
      scratch, {"replay", "--filter-lines", "--host", kExamples + "/hosts/fragmentation-needed.txt", "--registry",
                kExamples + "/registry/base.reg", "--policy", policy, "--out", (scratch / "out").string(),
                kExamples + "/captures/fragmentation-needed.pcap"});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  const captures::Capture stack = captures::read_capture(scratch / "out" / "fragmentation-needed.stack.pcap");
  ASSERT_EQ(stack.frames.size(), 1u);
  const std::vector<UINT8>& frame = stack.frames[0].bytes;
  constexpr size_t kIcmp = 14 + 20;
  ASSERT_GT(frame.size(), kIcmp + 8);
  EXPECT_EQ(frame[23], 1);
  EXPECT_EQ(frame[kIcmp], 3);
  EXPECT_EQ(frame[kIcmp + 1], 4);
  EXPECT_EQ((frame[kIcmp + 6] << 8) | frame[kIcmp + 7], 1338);
  const size_t end = 14 + ((frame[16] << 8) | frame[17]);
  ASSERT_LE(end, frame.size());
  uint32_t sum = 0;
  for (size_t i = kIcmp; i + 1 < end; i += 2) sum += (uint32_t{frame[i]} << 8) | frame[i + 1];
  if (((end - kIcmp) & 1) != 0) sum += uint32_t{frame[end - 1]} << 8;
  while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
  EXPECT_EQ(sum, 0xFFFFu) << "the message's checksum holds";
}

// The peer's echo of a 3000-byte datagram, in two fragments for a 1500-byte MTU
// (examples/captures/translated-fragments.pcap): the policy's translation takes it to 192.0.2.50,
// in every fragment, checksums computed again; nothing else of the fragments changes.
TEST(NphostReplayPacketFilterTest, EachFragmentOfATranslatedDatagramIsRewritten) {
  const testing_support::ScratchDir scratch;
  const std::string policy = nphost_child::compiled_example_policy(scratch, "packet_filter.json");
  const std::string capture = kExamples + "/captures/translated-fragments.pcap";
  const Outcome outcome = run_nphost(scratch, {"replay", "--filter-lines", "--host", kExamples + "/hosts/mixed.txt",
                                               "--registry", kExamples + "/registry/base.reg", "--policy", policy,
                                               "--out", (scratch / "out").string(), capture});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  const std::vector<std::string> lines = lines_starting(outcome.out, "nphost: frame ");
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "nphost: frame 6: FastMatch filter; stop 2 (IPv4 fragment); in; report NDIS_Norm allowed; "
                      "report NDIS_Trans allowed; permit"),
            lines.end())
      << ::testing::PrintToString(lines);

  const std::vector<captures::CapturedFrame> captured = captures::read_capture(capture).frames;
  const std::filesystem::path stack_file = scratch / "out" / "translated-fragments.stack.pcap";
  const std::vector<captures::CapturedFrame> stack = captures::read_capture(stack_file).frames;
  ASSERT_EQ(stack.size(), 3u);
  constexpr size_t kIp = 14;
  constexpr size_t kUdpChecksum = kIp + 20 + 6;
  const std::vector<UINT8> peer{198, 51, 100, 7};
  const std::vector<UINT8> translated{192, 0, 2, 50};
  for (size_t i = 0; i < stack.size(); ++i) {
    SCOPED_TRACE(i);
    const std::vector<UINT8>& got = stack[i].bytes;
    const std::vector<UINT8>& sent = captured[3 + i].bytes;
    ASSERT_EQ(got.size(), sent.size());
    EXPECT_EQ(std::vector<UINT8>(got.begin() + kIp + 12, got.begin() + kIp + 16), peer);
    EXPECT_EQ(std::vector<UINT8>(got.begin() + kIp + 16, got.begin() + kIp + 20), translated);
    EXPECT_TRUE(std::equal(got.begin() + kIp, got.begin() + kIp + 10, sent.begin() + kIp)) << "identification, flags, offset";
    const size_t rest = i == 0 ? kUdpChecksum + 2 : kIp + 20;
    EXPECT_TRUE(std::equal(got.begin() + rest, got.end(), sent.begin() + rest)) << "the data";
  }
  output_capture_test::expect_clean_for_tshark(stack_file);
}

}  // namespace replay_packet_filter_test
