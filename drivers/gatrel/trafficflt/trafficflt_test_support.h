// What the component's tests share: a fresh kernel with the library's first steps and the stream
// data items' allocators started as Gatrel's order list starts them; the tear-down checks that no
// block of theirs is left.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "km/control/pool.h"
#include "km/pool.h"
#include "testing/common/mem_test_support.h"
#include "trafficflt/ff_data.h"

namespace trafficflt_testing {

// Objects of the allocator of that tag ("trdM", "trdm", "trdC", "trdc") that exist now: the pool's
// own count would include the blocks its lookaside list keeps, and the list counts a failed
// allocation as an allocation.
inline uint64_t live_objects(const char (&tag)[5]) {
  const GENERAL_LOOKASIDE& list = mem_testing::lookaside_of(mem_testing::registered_fixed_alloc(tag));
  return list.TotalAllocates - list.TotalFrees - km::control::pool_stats(km::pool_tag(tag)).failures;
}

inline std::vector<UCHAR> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// One piece an item handed out.
struct Piece {
  std::string bytes;
  bool has_release;

  friend bool operator==(const Piece&, const Piece&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Piece& piece) {
    return out << '"' << piece.bytes << '"' << (piece.has_release ? " with a release" : "");
  }
};

// The pieces a walk from offset 0 meets, each given back.
inline std::vector<Piece> pieces_of(FFDataItem* item) {
  std::vector<Piece> pieces;
  for (ULONG64 offset = 0;;) {
    PUCHAR data = nullptr;
    ULONG64 length = 0;
    FFPieceRelease release = {};
    if (item->ops->piece_at(item, offset, &data, &length, &release) != STATUS_SUCCESS) return pieces;
    pieces.push_back({std::string(reinterpret_cast<const char*>(data), length), release.routine != nullptr});
    if (release.routine != nullptr) release.routine(release.context);
    offset += length;
  }
}

class ItemAllocatorTest : public mem_testing::MemUtilsTest {
 protected:
  std::vector<const char*> more_items() const override { return {"trdC", "trdM", "trdm", "trdc"}; }
};

}  // namespace trafficflt_testing
