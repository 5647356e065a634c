// What the parser, the builder and the re-addressing share of the headers' layout: their sizes and
// the big-endian fields read and written in place (callers check the bounds first).
#pragma once

#include <algorithm>
#include <span>

#include "km/types.h"

namespace captures {

constexpr size_t kEthernetHeaderBytes = 14;
constexpr size_t kIpv4MinHeaderBytes = 20;
constexpr size_t kIpv6HeaderBytes = 40;
constexpr size_t kTcpMinHeaderBytes = 20;
constexpr size_t kUdpHeaderBytes = 8;
// A neighbour message: type, code, checksum, flags or reserved, target, then its options.
constexpr size_t kNeighborTargetAt = 8;
constexpr size_t kNeighborOptionsAt = 24;
constexpr UINT8 kOptionSourceLink = 1;
constexpr UINT8 kOptionTargetLink = 2;

inline UINT16 get16(std::span<const UINT8> bytes, size_t at) {
  return static_cast<UINT16>((UINT16{bytes[at]} << 8) | bytes[at + 1]);
}

inline UINT32 get32(std::span<const UINT8> bytes, size_t at) {
  return (UINT32{get16(bytes, at)} << 16) | get16(bytes, at + 2);
}

inline void put16(std::span<UINT8> bytes, size_t at, UINT16 value) {
  bytes[at] = static_cast<UINT8>(value >> 8);
  bytes[at + 1] = static_cast<UINT8>(value);
}

inline void put32(std::span<UINT8> bytes, size_t at, UINT32 value) {
  put16(bytes, at, static_cast<UINT16>(value >> 16));
  put16(bytes, at + 2, static_cast<UINT16>(value));
}

inline void put_bytes(std::span<UINT8> out, size_t at, std::span<const UINT8> bytes) {
  std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace captures
