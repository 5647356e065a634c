// What the tests of nphost's output captures (the replay's and the relay's) read back: the TCP
// payload between two ports, and tshark's verdict.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "captures/capture_file.h"
#include "captures/frame.h"
#include "testing/captures/tshark.h"

namespace output_capture_test {

inline void expect_clean_for_tshark(const std::filesystem::path& capture) {
  const std::optional<std::vector<std::string>> problems = capture_builders::tshark_problems(capture);
  if (!problems) {
    GTEST_SKIP() << capture_builders::kNoTshark;
  }
  EXPECT_TRUE(problems->empty()) << capture << ":\n" << ::testing::PrintToString(*problems);
}

// The TCP payload an output's frames carry from `source_port` to `destination_port`, in the order written.
inline std::string payload_between(const std::filesystem::path& output, UINT16 source_port, UINT16 destination_port) {
  const captures::Capture capture = captures::read_capture(output);
  std::string payload;
  for (const captures::CapturedFrame& frame : capture.frames) {
    const std::optional<captures::ParsedFrame> parsed = captures::parse_frame(capture.link, frame.bytes);
    if (parsed && parsed->tcp && parsed->tcp->source_port == source_port &&
        parsed->tcp->destination_port == destination_port) {
      payload.append(parsed->tcp->payload.begin(), parsed->tcp->payload.end());
    }
  }
  return payload;
}

}  // namespace output_capture_test
