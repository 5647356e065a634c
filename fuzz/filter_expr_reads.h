// What a fuzz target that prepares packets asks of the filter expressions' accessors on each
// prepared one: all 62 variables, and functions 2 to 5 with arguments drawn from the input, each
// answer held to the frame's own bytes (a fault stops the process, and libFuzzer keeps the input).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "common/objects.h"
#include "fuzz_kernel.h"
#include "km/status.h"
#include "netpkt/filter/expr_globals.h"
#include "netpkt/filter/packet_filter.h"

namespace fuzz_filter_expr {

using fuzz_kernel::require;

// A value with one reference, released at the end of the scope.
class Held {
 public:
  explicit Held(LangValue* value = nullptr) : value_(value) {}
  ~Held() {
    if (value_ != nullptr) obj_release(value_);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  LangValue* get() const { return value_; }
  LangValue** out() { return &value_; }

 private:
  LangValue* value_;
};

inline LangValue* number(uint64_t value) {
  LangValue* made = nullptr;
  require(NT_SUCCESS(LangValue_FromNumber(LangTypeInt64, value, &made)), "a number was not made");
  return made;
}

// The next 8 bytes of the arguments (fewer at their end, zero-padded), little-endian.
inline uint64_t take(std::span<const uint8_t>& arguments) {
  uint64_t value = 0;
  const size_t count = arguments.size() < 8 ? arguments.size() : 8;
  for (size_t i = count; i > 0; --i) value = (value << 8) | arguments[i - 1];
  arguments = arguments.subspan(count);
  return value;
}

inline void read_variables(FilteringContext* filtering, uint64_t frame_size) {
  for (ULONG id = 1; id <= kFilterVariableCount; ++id) {
    const Held identifier(number(id));
    Held value;
    const NTSTATUS status = PacketFilteringGlobalVariablesAccessorFn(filtering, identifier.get(), value.out());
    if (id >= FilterVarConnectionGuid) {
      require(NT_SUCCESS(status) == (value.get() != nullptr), "a connection variable's value and status disagree");
      continue;
    }
    require(NT_SUCCESS(status) && value.get() != nullptr, "a packet variable failed");
    const auto reading = static_cast<int64_t>(LangValue_ToNumber(value.get()));
    const bool offset = id == FilterVarIpHeaderOffset || id == FilterVarTcpOffset || id == FilterVarUdpOffset ||
                        id == FilterVarIcmpOffset;
    if (offset) {
      require(reading == kFilterVariableNoHeader || (reading >= 0 && static_cast<uint64_t>(reading) <= frame_size),
              "a header offset lies outside the frame");
    }
  }
  const Held unknown(number(kFilterVariableCount + 1));
  Held none;
  require(PacketFilteringGlobalVariablesAccessorFn(filtering, unknown.get(), none.out()) == STATUS_NOT_FOUND &&
              none.get() == nullptr,
          "an unknown variable answered");
}

// Functions 2 to 4 at an offset drawn from the arguments.
inline void read_words(FilteringContext* filtering, std::span<const uint8_t> frame, uint64_t offset) {
  for (ULONG id = FilterFnByteAt; id <= FilterFnDwordAt; ++id) {
    const size_t width = size_t{1} << (id - FilterFnByteAt);
    uint64_t expected = 0;
    if (offset < frame.size() && width <= frame.size() - offset) {
      for (size_t i = width; i > 0; --i) expected = (expected << 8) | frame[offset + i - 1];
    }
    const Held identifier(number(id));
    const Held argument(number(offset));
    LangValue* const arguments[] = {argument.get()};
    Held value;
    require(NT_SUCCESS(PacketFilteringGlobalFunctionsAccessorFn(filtering, identifier.get(), arguments, 1, value.out())),
            "a packet read failed");
    require(LangValue_ToNumber(value.get()) == expected, "a packet read is not the frame's bytes");
  }
}

// Function 5 with (start, length, pattern), its answer checked against a search of the frame.
inline void search(FilteringContext* filtering, std::span<const uint8_t> frame, uint64_t start, uint64_t length,
                   std::span<const uint8_t> pattern) {
  const Held identifier(number(FilterFnFindPattern));
  const Held start_value(number(start));
  const Held length_value(number(length));
  Held pattern_value;
  require(NT_SUCCESS(LangValue_Create(LangTypeBytes, pattern.empty() ? nullptr : pattern.data(),
                                      static_cast<ULONG>(pattern.size()), pattern_value.out())),
          "a pattern was not made");
  LangValue* const arguments[] = {start_value.get(), length_value.get(), pattern_value.get()};
  Held value;
  const NTSTATUS status = PacketFilteringGlobalFunctionsAccessorFn(filtering, identifier.get(), arguments, 3, value.out());
  if (!NT_SUCCESS(status)) return;  // the range could not be made contiguous
  const auto found = static_cast<int64_t>(LangValue_ToNumber(value.get()));
  const auto clamp = [](uint64_t v) -> uint64_t {
    const auto s = static_cast<int64_t>(v);
    return s < 0 ? 0 : s > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<uint64_t>(s);
  };
  const uint64_t from = clamp(start);
  if (from > frame.size()) {
    require(found == -1, "a search past the end found something");
    return;
  }
  if (pattern.empty()) {
    require(found == 0, "an empty pattern is not at 0");
    return;
  }
  const uint64_t range = std::min<uint64_t>(clamp(length), frame.size() - from);
  int64_t expected = -1;
  for (uint64_t at = from; expected < 0 && at + pattern.size() <= from + range; ++at) {
    if (std::memcmp(frame.data() + at, pattern.data(), pattern.size()) == 0) expected = static_cast<int64_t>(at);
  }
  require(found == expected, "the search did not answer the first occurrence");
}

// Everything above on one prepared packet whose bytes are `frame`. The arguments choose the offset
// of the reads, the search's start (a little before the frame to a little past it) and length, and
// its pattern: up to 8 bytes of their own, or (high bit of the length byte) of the frame itself.
inline void read_everything(FilteringContext* filtering, std::span<const uint8_t> frame,
                            std::span<const uint8_t> arguments) {
  read_variables(filtering, frame.size());
  read_words(filtering, frame, take(arguments) % (frame.size() + 8));
  const auto start = static_cast<int64_t>(take(arguments) % (frame.size() + 16)) - 8;
  const uint64_t length = take(arguments) % (frame.size() + 16);
  const uint8_t choice = arguments.empty() ? 0 : arguments[0];
  arguments = arguments.subspan(arguments.empty() ? 0 : 1);
  const size_t pattern_length = choice % 9;
  std::span<const uint8_t> pattern = arguments.first(std::min(pattern_length, arguments.size()));
  if ((choice & 0x80) != 0) {
    const size_t from = start < 0 ? 0 : static_cast<size_t>(start) % (frame.size() + 1);
    pattern = frame.subspan(from, std::min(pattern_length, frame.size() - from));
  }
  search(filtering, frame, static_cast<uint64_t>(start), length, pattern);
}

}  // namespace fuzz_filter_expr
