// Stream data items of any shape holding given bytes, for the tests and benchmarks of the traffic
// filter: linear items cut into chunks anywhere, test items whose pieces carry release routines
// that a ledger counts, and composites of ranges over several such items, nested; and a random
// shape from a seed.
//
// Runs in the stand-in kernel with the items' allocators started ("trdM", "trdm", "trdC", "trdc").
// Failures of the component's routines throw std::runtime_error: a builder either gives the shape
// asked for or nothing.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "km/status.h"
#include "km/types.h"
#include "stream_items/item_layouts.h"
#include "trafficflt/ff_data.h"

namespace trafficflt_testing {

using stream_items::composite_item;
using stream_items::composite_over_copy;
using stream_items::ItemRange;
using stream_items::ItemRef;
using stream_items::linear_item;

// What the test items built with one ledger did: pieces handed out and given back (each piece's
// release routine must run exactly once), items created and destroyed.
class PieceLedger {
 public:
  // The release record of a new piece.
  FFPieceRelease hand_out();
  uint64_t handed_out() const { return pieces_.size(); }
  // Pieces whose routine has not run yet.
  uint64_t outstanding() const;
  // Pieces whose routine ran more than once.
  uint64_t released_twice() const;

  uint64_t items_created = 0;
  uint64_t items_destroyed = 0;

 private:
  struct Piece {
    PieceLedger* ledger;
    uint64_t releases;
  };
  static VOID give_back(PVOID context);
  std::deque<Piece> pieces_;  // stable addresses: each piece's context points into it
};

// How a test item behaves beyond holding its bytes.
struct TestItemOptions {
  uint64_t max_piece = UINT64_MAX;  // the most contiguous bytes one look-up gives
  ULONG flags = kFFDataAllFlags;
  bool has_add_ref = true;
  bool has_flags = true;
  bool has_piece_at = true;
  // Look-ups at or past this offset answer `failure` (or, for STATUS_SUCCESS, a piece of length 0).
  std::optional<uint64_t> fails_from;
  NTSTATUS failure = STATUS_SUCCESS;
};

// A reference-counted item over a copy of `bytes`, created and destroyed through `ledger`, whose
// every piece carries a release routine the ledger counts.
ItemRef test_item(std::span<const UCHAR> bytes, PieceLedger& ledger, const TestItemOptions& options = {});

// `bytes` laid out as a random shape: a linear item cut anywhere, a test item of `ledger` with
// pieces of random sizes, or (while `depth` is above 0) a composite of ranges over several items of
// random shapes one level shallower, each range with other bytes around it, several ranges sharing
// an item.
ItemRef random_item(std::span<const UCHAR> bytes, std::mt19937_64& rng, int depth, PieceLedger& ledger);

}  // namespace trafficflt_testing
