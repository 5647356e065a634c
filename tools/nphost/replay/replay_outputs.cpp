/*
 * Collects the frames a replay produces in two lists, one for the stack capture and one for the
 * wire capture, under one mutex so that calls from several threads do not interleave. add_segments
 * turns rebuilt TCP segments into frames and files each by direction through add. write is meant
 * to run once every frame has been added: it sorts each list by time, writes it to its capture
 * file and returns the two frame counts.
 */
#include "replay/replay_outputs.h"

#include <algorithm>
#include <utility>

#include "captures/capture_file.h"
#include "captures/frame_building.h"

namespace nphost::replay {

void ReplayOutputs::add(Output output, std::uint64_t time_ns, std::vector<std::uint8_t> frame) {
  std::lock_guard lock(mutex_);
  // The output's value picks the list; write takes list 0 as the stack file and list 1 as the wire
  // file, so the Output values must map the same way.
  frames_[static_cast<int>(output)].push_back({time_ns, std::move(frame)});
}

void ReplayOutputs::add_segments(bool from_host, std::uint64_t time_ns, const captures::EndAddressing& host,
                                 std::uint16_t host_port, const captures::EndAddressing& peer, std::uint16_t peer_port,
                                 const std::vector<RebuiltSegment>& segments) {
  // No lock is held here; each add takes it per frame. Every segment gets the same time_ns, and
  // the host's end and port come first only when the segment is from the host, whose frames go to
  // the wire output and the peer's to the stack output.
  for (const RebuiltSegment& segment : segments) {
    captures::TcpSegment tcp;
    tcp.source_port = from_host ? host_port : peer_port;
    tcp.destination_port = from_host ? peer_port : host_port;
    tcp.seq = segment.header.seq;
    tcp.ack = segment.header.ack;
    tcp.flags = segment.header.flags;
    tcp.window = segment.header.window;
    tcp.options = segment.header.options;
    tcp.payload = segment.payload;
    add(from_host ? Output::kWire : Output::kStack, time_ns,
        captures::build_tcp_frame(from_host ? host : peer, from_host ? peer : host, tcp));
  }
}

std::pair<std::size_t, std::size_t> ReplayOutputs::write(const std::filesystem::path& stack,
                                                         const std::filesystem::path& wire) {
  std::lock_guard lock(mutex_);
  const std::filesystem::path* files[2] = {&stack, &wire};
  for (int output = 0; output < 2; ++output) {
    std::vector<Frame>& frames = frames_[output];
    // A stable sort keeps frames with equal timestamps in the order they were added.
    std::stable_sort(frames.begin(), frames.end(),
                     [](const Frame& a, const Frame& b) { return a.time_ns < b.time_ns; });
    captures::CaptureWriter writer(*files[output]);
    for (const Frame& frame : frames) writer.write(frame.time_ns, frame.bytes);
    writer.close();
  }
  // The pair is (stack count, wire count).
  return {frames_[0].size(), frames_[1].size()};
}

}  // namespace nphost::replay
