// The replay. See replay_driver.h.

#include "replay/replay_driver.h"

#include <cstdio>

namespace nphost {

bool run_replay(HostSession&, const ReplayInputs& inputs) {
  for (const ReplayCapture& capture : inputs.captures) {
    std::printf("nphost: replaying %s: %zu frames\n", capture.file.string().c_str(), capture.capture.frames.size());
  }
  return true;
}

}  // namespace nphost
