// What the builders and the samples share: big-endian fields written into frames, text as bytes.
#pragma once

#include <span>
#include <string_view>

#include "testing/captures/builders.h"

namespace capture_builders {

constexpr size_t kEthernetHeaderBytes = 14;

inline UINT16 get16(std::span<const UINT8> bytes, size_t at) {
  return static_cast<UINT16>(bytes[at] << 8 | bytes[at + 1]);
}

inline void put16(Bytes& out, size_t at, UINT16 value) {
  out.at(at) = static_cast<UINT8>(value >> 8);
  out.at(at + 1) = static_cast<UINT8>(value);
}

inline std::span<const UINT8> text_bytes(std::string_view text) {
  return {reinterpret_cast<const UINT8*>(text.data()), text.size()};
}

}  // namespace capture_builders
