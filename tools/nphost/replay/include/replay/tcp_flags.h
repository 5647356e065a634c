// The TCP header's flag bits, as the replay's reassembly and rebuild take and give them.
#pragma once

#include <cstdint>

namespace nphost::replay {

constexpr std::uint8_t kTcpFin = 0x01;
constexpr std::uint8_t kTcpSyn = 0x02;
constexpr std::uint8_t kTcpRst = 0x04;
constexpr std::uint8_t kTcpAck = 0x10;

}  // namespace nphost::replay
