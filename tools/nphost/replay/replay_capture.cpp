// The captures' reading. See replay_capture.h.

#include "replay/replay_capture.h"

#include "inputs/inputs.h"

namespace nphost {

ReplayCapture read_replay_capture(const std::filesystem::path& file) {
  check_readable(file);
  return {file, file.stem().string(), captures::read_capture(file)};
}

}  // namespace nphost
