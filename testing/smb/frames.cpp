/*
 * Builds SMB transport frames as byte strings, each a four-byte header followed by the payload,
 * and lays a frame's bytes out as a stream data item of a chosen shape. The length checks throw
 * std::invalid_argument instead of truncating the length.
 */
#include "testing/smb/frames.h"

#include <algorithm>
#include <span>
#include <stdexcept>

namespace smb_testing {

namespace {

std::span<const UCHAR> span_of(std::string_view bytes) {
  return {reinterpret_cast<const UCHAR*>(bytes.data()), bytes.size()};
}

}  // namespace

std::string frame_header(UCHAR b0, UCHAR b1, UCHAR b2, UCHAR b3) {
  return std::string{static_cast<char>(b0), static_cast<char>(b1), static_cast<char>(b2), static_cast<char>(b3)};
}

std::string session_message(USHORT port, std::string_view payload) {
  const size_t n = payload.size();
  // This check runs first so that port 139 reports its own limit. Any other port takes the 24-bit
  // form, so 0x123456 bytes on port 445 give 00 12 34 56, while 0x12345 bytes on port 139 give 00
  // 01 23 45.
  if (port == 139 && n >= (size_t{1} << 17)) throw std::invalid_argument("too long for port 139");
  if (n > 0xFFFFFF) throw std::invalid_argument("too long for a frame");
  const UCHAR high = port == 139 ? static_cast<UCHAR>((n >> 16) & 1) : static_cast<UCHAR>(n >> 16);
  return frame_header(0x00, high, static_cast<UCHAR>(n >> 8), static_cast<UCHAR>(n)) + std::string(payload);
}

std::string nbt_packet(UCHAR type, std::string_view payload, UCHAR flags) {
  const size_t n = payload.size();
  if (type == 0 || n >= (size_t{1} << 17)) throw std::invalid_argument("no non-session packet");
  // Bit 0 of `flags` is cleared and replaced by bit 16 of the length.
  const auto flag_byte = static_cast<UCHAR>((flags & 0xFE) | ((n >> 16) & 1));
  return frame_header(type, flag_byte, static_cast<UCHAR>(n >> 8), static_cast<UCHAR>(n)) + std::string(payload);
}

std::string keep_alive() { return frame_header(0x85, 0, 0, 0); }

std::string payload(size_t size) {
  std::string bytes(size, '\0');
  // Lowercase letters only, stepping by 7 and shifting by one every 26 bytes: bytes 0, 1 and 2 are
  // 'a', 'h' and 'o', and byte 26 is 'b'.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return bytes;
}

const std::vector<Shape>& all_shapes() {
  static const std::vector<Shape> shapes = {Shape::Linear, Shape::LinearChunks, Shape::Composite, Shape::TestItem};
  return shapes;
}

const char* shape_name(Shape shape) {
  switch (shape) {
    case Shape::Linear:
      return "linear";
    case Shape::LinearChunks:
      return "linear in two chunks";
    case Shape::Composite:
      return "composite of two ranges";
    case Shape::TestItem:
      return "test item of short pieces";
  }
  // Reached only for a value outside the enum.
  return "?";
}

trafficflt_testing::ItemRef lay_out(std::string_view bytes, Shape shape, size_t cut,
                                    trafficflt_testing::PieceLedger& ledger) {
  cut = std::min(cut, bytes.size());
  switch (shape) {
    case Shape::Linear: {
      const uint64_t chunks[] = {bytes.size()};
      return trafficflt_testing::linear_item(span_of(bytes), chunks);
    }
    case Shape::LinearChunks: {
      // A cut of 0, or of the whole size, gives one empty chunk.
      const uint64_t chunks[] = {cut, bytes.size() - cut};
      return trafficflt_testing::linear_item(span_of(bytes), chunks);
    }
    case Shape::Composite: {
      std::vector<trafficflt_testing::ItemRef> parts;
      std::vector<trafficflt_testing::ItemRange> ranges;
      for (std::string_view part : {bytes.substr(0, cut), bytes.substr(cut)}) {
        // An empty side is skipped, so a cut at either end gives a composite of one range.
        if (part.empty()) continue;
        const uint64_t chunks[] = {part.size()};
        parts.push_back(trafficflt_testing::linear_item(span_of(part), chunks));
        ranges.push_back({parts.back().get(), 0, part.size()});
      }
      return trafficflt_testing::composite_item(ranges);
    }
    case Shape::TestItem: {
      trafficflt_testing::TestItemOptions options;
      // Raised to 1 because a cut of 0 would allow no bytes per look-up; the ledger is used only
      // by this shape.
      options.max_piece = std::max<size_t>(cut, 1);
      return trafficflt_testing::test_item(span_of(bytes), ledger, options);
    }
  }
  // Reached only for a value outside the enum.
  throw std::invalid_argument("unknown shape");
}

}  // namespace smb_testing
