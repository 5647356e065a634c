// What the component's tests share beside the items' allocators (testing/trafficflt/item_allocators.h):
// the bytes of a text and the pieces an item hands out.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "testing/trafficflt/item_allocators.h"
#include "trafficflt/ff_data.h"

namespace trafficflt_testing {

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

}  // namespace trafficflt_testing
