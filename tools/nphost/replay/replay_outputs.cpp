#include "replay/replay_outputs.h"

#include <algorithm>
#include <utility>

#include "captures/capture_file.h"

namespace nphost::replay {

void ReplayOutputs::add(Output output, std::uint64_t time_ns, std::vector<std::uint8_t> frame) {
  std::lock_guard lock(mutex_);
  frames_[static_cast<int>(output)].push_back({time_ns, std::move(frame)});
}

std::pair<std::size_t, std::size_t> ReplayOutputs::write(const std::filesystem::path& stack,
                                                         const std::filesystem::path& wire) {
  std::lock_guard lock(mutex_);
  const std::filesystem::path* files[2] = {&stack, &wire};
  for (int output = 0; output < 2; ++output) {
    std::vector<Frame>& frames = frames_[output];
    std::stable_sort(frames.begin(), frames.end(),
                     [](const Frame& a, const Frame& b) { return a.time_ns < b.time_ns; });
    captures::CaptureWriter writer(*files[output]);
    for (const Frame& frame : frames) writer.write(frame.time_ns, frame.bytes);
    writer.close();
  }
  return {frames_[0].size(), frames_[1].size()};
}

}  // namespace nphost::replay
