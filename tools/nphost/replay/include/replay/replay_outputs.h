// A replay's two outputs: what the protected host took in (NAME.stack.pcap) and what left it
// (NAME.wire.pcap), gathered from any thread as frames are logged or rebuilt and written in time
// order once the capture has played.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <vector>

#include "captures/frame.h"
#include "replay/tcp_rebuilder.h"

namespace nphost::replay {

enum class Output { kStack, kWire };

class ReplayOutputs {
 public:
  void add(Output output, std::uint64_t time_ns, std::vector<std::uint8_t> frame);
  // The rebuilt segments of a TCP connection between the protected host's end and a peer's, as
  // frames of their sender: the host's to the wire, the peer's to the stack.
  void add_segments(bool from_host, std::uint64_t time_ns, const captures::EndAddressing& host, std::uint16_t host_port,
                    const captures::EndAddressing& peer, std::uint16_t peer_port,
                    const std::vector<RebuiltSegment>& segments);
  // Writes both files (captures::CaptureWriter), frames of one time in the order they were added.
  // Answers how many frames each got: {stack, wire}. Throws captures::CaptureError.
  std::pair<std::size_t, std::size_t> write(const std::filesystem::path& stack, const std::filesystem::path& wire);

 private:
  struct Frame {
    std::uint64_t time_ns;
    std::vector<std::uint8_t> bytes;
  };
  std::mutex mutex_;
  std::vector<Frame> frames_[2];
};

}  // namespace nphost::replay
