// Connection tracking against the recorded example captures (examples/captures, made by
// scripts/record-captures): every connection reaches the milestones tshark sees in it (handshake,
// close, reset), strict checking finds no packet tshark calls clean invalid, and segments built
// outside a connection's window are invalid.

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "captures/capture_file.h"
#include "netpkt/filter/conn_track_test_support.h"
#include "testing/captures/tshark.h"

namespace {

using conn_track_testing::ConnTrackTest;
using conn_track_testing::kTrackOn;
using conn_track_testing::kTrackStrict;
using frames::Bytes;

const std::string kCaptures = NETPKT_CAPTURES_DIR;

// tcp.completeness bits.
constexpr unsigned kSawSynAck = 2;
constexpr unsigned kSawFin = 16;
constexpr unsigned kSawRst = 32;

// tshark's reading of one frame: its TCP stream (-1 for none), the stream's completeness over the
// whole capture, and whether tshark's analysis flagged the frame.
struct TsharkFrame {
  int stream = -1;
  unsigned completeness = 0;
  bool flagged = false;
};

// One line per frame, or nullopt without tshark.
std::optional<std::vector<TsharkFrame>> read_tshark_frames(const std::string& file) {
  const std::string command = "tshark -2 -n -r '" + file +
                              "' -T fields -E separator=/t -e tcp.stream -e tcp.completeness -e tcp.analysis.flags"
                              " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string output;
  char buffer[4096];
  for (size_t read; (read = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, read);
  if (pclose(pipe) != 0) return std::nullopt;
  std::vector<TsharkFrame> frames;
  std::stringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::stringstream cells(line);
    for (std::string cell; std::getline(cells, cell, '\t');) fields.push_back(cell);
    fields.resize(3);
    TsharkFrame frame;
    if (!fields[0].empty()) frame.stream = std::stoi(fields[0]);
    if (!fields[1].empty()) frame.completeness = static_cast<unsigned>(std::stoul(fields[1]));
    frame.flagged = !fields[2].empty();
    frames.push_back(frame);
  }
  return frames;
}

// The same, read once per capture: each capture is replayed loose and strict, and a tshark start
// costs about a second.
const std::optional<std::vector<TsharkFrame>>& tshark_frames(const std::string& file) {
  static std::map<std::string, std::optional<std::vector<TsharkFrame>>> read;
  const auto found = read.find(file);
  if (found != read.end()) return found->second;
  return read.emplace(file, read_tshark_frames(file)).first->second;
}

// What the replay saw of one TCP stream.
struct StreamStates {
  unsigned completeness = 0;
  std::vector<ULONG> states;  // after each of its frames
};

class CaptureReplayTest : public ConnTrackTest,
                          public ::testing::WithParamInterface<std::tuple<const char*, bool>> {
 protected:
  // The frame through tracking, as an outgoing packet (on the loopback every frame is both).
  conn_track_testing::Tracked replay(const Bytes& frame) { return process(frame, false); }
};

TEST_P(CaptureReplayTest, EveryConnectionReachesTheMilestonesTsharkShows) {
  const auto& [name, strict] = GetParam();
  if (!capture_builders::tshark_installed()) GTEST_SKIP() << capture_builders::kNoTshark;
  const std::string file = kCaptures + "/" + name + ".pcap";
  const captures::Capture capture = captures::read_capture(file);
  const std::optional<std::vector<TsharkFrame>> seen = tshark_frames(file);
  ASSERT_TRUE(seen.has_value());
  ASSERT_EQ(seen->size(), capture.frames.size());
  track(kTrackOn | (strict ? kTrackStrict : 0));

  std::map<int, StreamStates> streams;
  size_t tracked = 0;
  for (size_t i = 0; i < capture.frames.size(); ++i) {
    const Bytes& frame = capture.frames[i].bytes;
    const conn_track_testing::Tracked result = replay(frame);
    if (result.status == STATUS_NOT_SUPPORTED) continue;  // IPv6
    ASSERT_EQ(result.status, STATUS_SUCCESS) << "frame " << i + 1;
    ++tracked;
    if (!(*seen)[i].flagged) {
      EXPECT_EQ(result.invalid, 0) << "frame " << i + 1 << ", which tshark finds clean";
    }
    if ((*seen)[i].stream < 0) continue;
    StreamStates& stream = streams[(*seen)[i].stream];
    stream.completeness = (*seen)[i].completeness;
    stream.states.push_back(result.state);
  }
  EXPECT_GT(tracked, 0u);
  EXPECT_EQ(lines_with("[SEQACK "), 0u);
  for (const auto& [id, states] : streams) {
    SCOPED_TRACE("TCP stream " + std::to_string(id) + " of " + name);
    const StreamStates& stream = states;
    const auto reached = [&stream](ULONG state) {
      return std::find(stream.states.begin(), stream.states.end(), state) != stream.states.end();
    };
    EXPECT_EQ(stream.states.front(), kTcpStateSynSeen);
    if ((stream.completeness & kSawSynAck) != 0) {
      EXPECT_TRUE(reached(kTcpStateSynAckSeen));
      EXPECT_TRUE(reached(kTcpStateEstablished));
    }
    if ((stream.completeness & kSawRst) != 0) {
      // A reset closes a connection, but not one whose SYN was never answered.
      EXPECT_EQ(stream.states.back(), (stream.completeness & kSawSynAck) != 0 ? kTcpStateClosed : kTcpStateSynSeen);
    } else if ((stream.completeness & kSawFin) != 0) {
      EXPECT_TRUE(reached(6) || reached(7)) << "a FIN was seen";
      EXPECT_EQ(stream.states.back(), kTcpStateClosed);
    } else {
      EXPECT_EQ(stream.states.back(), kTcpStateEstablished);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Captures, CaptureReplayTest,
                         ::testing::Combine(::testing::Values("tracking", "http", "http-gate", "smb3", "smb1"),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<CaptureReplayTest::ParamType>& named) {
                           std::string name = std::get<0>(named.param);
                           std::erase(name, '-');
                           return name + (std::get<1>(named.param) ? "Strict" : "Loose");
                         });

TEST_F(ConnTrackTest, TheTrackingCapturesFlowsAreInTheSnapshot) {
  track(kTrackOn | kTrackStrict);
  const captures::Capture capture = captures::read_capture(kCaptures + "/tracking.pcap");
  for (const captures::CapturedFrame& frame : capture.frames) {
    EXPECT_EQ(process(frame.bytes, false).invalid, 0);
  }
  // curl, the exchange with nc, the closed port and the UDP exchange.
  ConnTrackSnapshotRecord records[8];
  ConnTrackSnapshotRecord* out = nullptr;
  ULONG64 count = 0;
  ULONG64 total = 0;
  ASSERT_EQ(ConnTrack_Snapshot(0, records, 8, &out, &count, &total), STATUS_SUCCESS);
  EXPECT_EQ(total, 4u);
  std::map<USHORT, ULONG> state_by_port;
  for (ULONG64 i = 0; i < count; ++i) state_by_port[records[i].remote.port] = records[i].tcp_state;
  EXPECT_EQ(state_by_port[8080], kTcpStateClosed);
  EXPECT_EQ(state_by_port[7000], kTcpStateClosed);
  EXPECT_EQ(state_by_port[7001], kTcpStateSynSeen);
  EXPECT_EQ(state_by_port[7002], 0u);
}

// ---- Segments built outside the window

// The frame with its sequence or acknowledgement number moved (checksums are not checked).
Bytes moved(Bytes frame, size_t at, uint32_t by) {
  uint32_t value = (uint32_t{frame[at]} << 24) | (uint32_t{frame[at + 1]} << 16) | (uint32_t{frame[at + 2]} << 8) |
                   frame[at + 3];
  packet_filter_testing::put32(frame, at, value + by);
  return frame;
}

constexpr size_t kSequenceAt = 14 + 20 + 4;
constexpr size_t kAcknowledgementAt = 14 + 20 + 8;

struct OutOfWindowCase {
  const char* name;
  size_t at;
  uint32_t by;
  const char* line;
};

const OutOfWindowCase kOutOfWindowCases[] = {
    {"SequenceTooNew", kSequenceAt, 0x2000000, "Too new SEQ in TCP packet"},
    {"SequenceTooOld", kSequenceAt, static_cast<uint32_t>(-0x2000000), "Too old SEQ in TCP packet"},
    {"AckTooOld", kAcknowledgementAt, static_cast<uint32_t>(-0x2000000), "Too old ACK in TCP packet"},
    {"AckInTheFuture", kAcknowledgementAt, 0x100, "ACK for some SEQ in future"},
};

class OutOfWindowTest : public ConnTrackTest,
                        public ::testing::WithParamInterface<std::tuple<OutOfWindowCase, bool>> {};

// The exchange with nc up to its reset (frames 13 to 19), then frame 18 (the client's data)
// again with a number moved.
TEST_P(OutOfWindowTest, ABuiltSegmentOutsideTheWindowIsInvalidWhenStrict) {
  const auto& [segment, strict] = GetParam();
  track(kTrackOn | (strict ? kTrackStrict : 0));
  const captures::Capture capture = captures::read_capture(kCaptures + "/tracking.pcap");
  ASSERT_GE(capture.frames.size(), 20u);
  for (size_t frame = 13; frame <= 19; ++frame) {
    ASSERT_EQ(process(capture.frames[frame - 1].bytes, false).invalid, 0) << "frame " << frame;
  }
  const Bytes built = moved(capture.frames[18 - 1].bytes, segment.at, segment.by);
  const conn_track_testing::Tracked result = process(built, false);
  EXPECT_EQ(result.invalid, strict ? 1 : 0);
  EXPECT_EQ(lines_with(segment.line), strict ? 1u : 0u);
  EXPECT_EQ(result.state, kTcpStateEstablished);
  // The connection goes on: the reset still closes it.
  EXPECT_EQ(process(capture.frames[20 - 1].bytes, false).state, kTcpStateClosed);
}

INSTANTIATE_TEST_SUITE_P(Segments, OutOfWindowTest,
                         ::testing::Combine(::testing::ValuesIn(kOutOfWindowCases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<OutOfWindowTest::ParamType>& named) {
                           return std::string(std::get<0>(named.param).name) +
                                  (std::get<1>(named.param) ? "Strict" : "Loose");
                         });

}  // namespace
