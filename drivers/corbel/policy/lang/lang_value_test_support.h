// What the typed-value tests share: values held by a smart pointer that drops the reference, and
// byte builders for the data the cases are written in.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/objects.h"
#include "km/status.h"
#include "policy/lang/lang_value_ops.h"

namespace lang_value_testing {

struct ReleaseValue {
  void operator()(LangValue* value) const { obj_release(value); }
};
using Value = std::unique_ptr<LangValue, ReleaseValue>;

using Bytes = std::vector<std::uint8_t>;

constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

inline Value make(ULONG type, const Bytes& data) {
  LangValue* value = nullptr;
  EXPECT_EQ(LangValue_Create(type, data.data(), static_cast<ULONG>(data.size()), &value), STATUS_SUCCESS);
  return Value(value);
}

// UTF-16 little-endian units, as a string value holds them.
inline Bytes text_bytes(const std::u16string& text) {
  Bytes bytes;
  for (char16_t unit : text) {
    bytes.push_back(static_cast<std::uint8_t>(unit));
    bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  return bytes;
}

inline Bytes le_bytes(std::uint64_t number, size_t count) {
  Bytes bytes;
  for (size_t i = 0; i < count; ++i) bytes.push_back(static_cast<std::uint8_t>(number >> (8 * i)));
  return bytes;
}

inline Bytes int64_data(std::int64_t number) { return le_bytes(static_cast<std::uint64_t>(number), 8); }
inline Bytes int32_data(std::uint32_t number) { return le_bytes(number, 4); }
// A MAC address in wire order, as its value stores it (reversed).
inline Bytes mac_data(const Bytes& wire) { return Bytes(wire.rbegin(), wire.rend()); }

inline Bytes data_of(const LangValue* value) {
  const UCHAR* data = LangValue_GetData(value);
  return data == nullptr ? Bytes{} : Bytes(data, data + value->length);
}

}  // namespace lang_value_testing
