// Stream data items laid out as given bytes through the traffic filter's own routines: a linear item
// cut into chunks anywhere, and composites of ranges over items, for the traffic filter's tests
// (testing/trafficflt builds its test items on them) and benchmarks.
//
// Runs in the stand-in kernel with the items' allocators started ("trdM", "trdm", "trdC", "trdc").
// Failures of the component's routines throw std::runtime_error: a builder either gives the layout
// asked for or nothing.
#pragma once

#include <cstdint>
#include <span>

#include "km/types.h"
#include "trafficflt/ff_data.h"

namespace stream_items {

// One reference on an item, released when the holder goes.
class ItemRef {
 public:
  ItemRef() = default;
  // Takes over the caller's reference.
  explicit ItemRef(FFDataItem* item) : item_(item) {}
  ItemRef(ItemRef&& other) noexcept : item_(other.item_) { other.item_ = nullptr; }
  ItemRef& operator=(ItemRef&& other) noexcept;
  ItemRef(const ItemRef&) = delete;
  ItemRef& operator=(const ItemRef&) = delete;
  ~ItemRef() { reset(); }

  FFDataItem* get() const { return item_; }
  // Hands the reference to the caller.
  FFDataItem* release();
  void reset();

 private:
  FFDataItem* item_ = nullptr;
};

// A linear item whose chunks have the lengths `chunks` (0 allowed), holding `bytes` in order; the
// lengths must add up to the bytes' size.
ItemRef linear_item(std::span<const UCHAR> bytes, std::span<const uint64_t> chunks);

// A range of an item, as a composite's piece.
struct ItemRange {
  FFDataItem* item;  // the composite takes a reference of its own
  uint64_t offset;
  uint64_t length;
};

// A composite of those ranges, in order.
ItemRef composite_item(std::span<const ItemRange> ranges);

// A composite of `pieces` pieces (at least 1) holding `bytes`: each piece a range over one linear
// item of one chunk that holds the whole bytes with `margin` other bytes on either side.
ItemRef composite_over_copy(std::span<const UCHAR> bytes, uint64_t pieces, uint64_t margin = 0);

}  // namespace stream_items
