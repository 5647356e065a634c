// SMB transport frames for the tests: session messages of ports 139 and 445, port 139's
// non-session packets, keep-alives and raw headers, laid out as stream data items of any shape the
// data-item builders give, cut at any byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "km/types.h"
#include "testing/trafficflt/item_shapes.h"

namespace smb_testing {

// The four header bytes as given.
std::string frame_header(UCHAR b0, UCHAR b1, UCHAR b2, UCHAR b3);

// A session message carrying `payload`: on port 139 the length's bit 16 in bit 0 of the flags
// byte (a payload below 2^17 bytes), on port 445 the length in 24 bits.
std::string session_message(USHORT port, std::string_view payload);

// A non-session packet of port 139: `type` (not 0), the flags byte's bits 1 to 7 as `flags`, the
// payload's length in bit 0 and bytes 2-3.
std::string nbt_packet(UCHAR type, std::string_view payload, UCHAR flags = 0);

// The keep-alive of either port: 85 00 00 00 (port 139 takes it as a non-session packet).
std::string keep_alive();

// `size` bytes that differ from one another and from any header byte run.
std::string payload(size_t size);

// How a frame's bytes are laid out as an item.
enum class Shape {
  Linear,        // one chunk
  LinearChunks,  // two chunks, cut at the byte given
  Composite,     // two ranges over separate linear items, cut at the byte given
  TestItem,      // a test item whose look-ups give at most `cut` bytes (at least 1)
};
const std::vector<Shape>& all_shapes();
const char* shape_name(Shape shape);

// `bytes` laid out as `shape`, cut at `cut` (at most the size).
trafficflt_testing::ItemRef lay_out(std::string_view bytes, Shape shape, size_t cut,
                                    trafficflt_testing::PieceLedger& ledger);

}  // namespace smb_testing
