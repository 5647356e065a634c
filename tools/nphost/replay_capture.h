// A capture a replay plays, read before the kernel starts. Only this file's reading knows how
// captures are read; for now it takes a capture that exists and can be read, and reads no frame.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace nphost {

struct ReplayCapture {
  std::filesystem::path file;
  std::string name;   // the outputs' NAME: the file's name without its extension
  size_t frames = 0;  // the frames read
};

// The capture in `file`; InputError (inputs.h) "<file>: <fault>" when it cannot be used.
ReplayCapture read_replay_capture(const std::filesystem::path& file);

}  // namespace nphost
