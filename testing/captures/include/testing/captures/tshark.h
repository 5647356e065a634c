// tshark's verdict on a capture, for the tests: it reads the file with the IPv4, TCP and UDP
// checksum checks on and lists its error-level expert items (malformed packets, bad checksums,
// lengths beyond the packet). Tests skip, saying so, where tshark is not installed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace capture_builders {

inline constexpr const char* kNoTshark = "tshark is not installed (scripts/setup installs it): its checks are skipped";

// Whether tshark is on the PATH.
bool tshark_installed();

// One line per error-level item ("1 Checksum TCP Bad checksum [should be 0x035a]"), empty for a
// clean capture, or nullopt when tshark is not on the PATH. A file tshark cannot read is a problem
// too, with what it printed. A capture of the same bytes as one read before gets the same verdict
// without another run.
std::optional<std::vector<std::string>> tshark_problems(const std::filesystem::path& capture);

// With IPv4 and IPv6 reassembly on, the bytes tshark shows as data (a protocol it does not know),
// in hex, one line per packet that has such bytes (a reassembled datagram's, in the frame that
// completed it); nullopt when tshark is not on the PATH, a single line saying so when it fails.
std::optional<std::vector<std::string>> tshark_data_after_reassembly(const std::filesystem::path& capture);

}  // namespace capture_builders
