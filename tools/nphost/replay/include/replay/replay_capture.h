// A capture a replay plays, read whole before the kernel starts.
#pragma once

#include <filesystem>
#include <string>

#include "captures/capture_file.h"

namespace nphost {

struct ReplayCapture {
  std::filesystem::path file;
  std::string name;  // the outputs' NAME: the file's name without its extension
  captures::Capture capture;
};

// The capture in `file`; InputError (inputs.h) or captures::CaptureError, "<file>: <fault>", when it
// cannot be used. A capture
// that ends inside a frame is kept up to its last whole frame (Capture::truncated says so).
ReplayCapture read_replay_capture(const std::filesystem::path& file);

}  // namespace nphost
