// tshark's reading of chosen fields of every frame of a capture (`-T fields`), for the tests that
// check values the drivers read from headers against an independent dissector.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace capture_builders {

// Writes the Ethernet frames as a pcap file, a microsecond apart (throws captures::CaptureError).
void write_frames(const std::filesystem::path& capture, const std::vector<std::vector<uint8_t>>& frames);

// One row per frame, one text per field in the order asked (empty when the frame has no such field;
// the first occurrence when it has several), sequence numbers absolute; nullopt when tshark is not
// on the PATH. Throws std::runtime_error when tshark fails.
std::optional<std::vector<std::vector<std::string>>> tshark_fields(const std::filesystem::path& capture,
                                                                   const std::vector<std::string>& fields);

}  // namespace capture_builders
