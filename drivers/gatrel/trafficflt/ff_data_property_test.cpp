// Random bytes in random item shapes against the same bytes in a flat buffer: reading, writing and
// searching must agree with what the routines' rules give over the flat copy, and every piece an
// item hands out must be given back exactly once.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "km/status.h"
#include "testing/trafficflt/item_shapes.h"
#include "trafficflt/ff_data.h"
#include "trafficflt_test_support.h"

namespace trafficflt_testing {
namespace {

using ItemPropertyTest = ItemAllocatorTest;

// 200 item shapes with 30 operations each; failures name the shape and operation index, which with
// the fixed seed below reproduce the run.
constexpr int kShapes = 200;
constexpr int kOperationsPerShape = 30;

// ff_data_read over the flat copy.
NTSTATUS flat_read(const std::vector<UCHAR>& flat, ULONG64 offset, ULONG64 size, std::vector<UCHAR>& out) {
  // Zero-filled first, so on end-of-data the bytes after the last one copied stay zero, as the
  // read routine leaves them.
  out.assign(size, 0);
  for (ULONG64 i = 0; i < size; ++i) {
    // E.g. 5 bytes, offset 3, size 4: bytes 3 and 4 are copied, then byte 5 is missing, giving
    // end-of-data with {f3, f4, 0, 0}.
    if (offset + i >= flat.size()) return STATUS_FF_END_OF_DATA;
    out[i] = flat[offset + i];
  }
  return STATUS_SUCCESS;
}

// ff_data_find over the flat copy, byte by byte as its rules say.
NTSTATUS flat_find(const std::vector<UCHAR>& flat, ULONG64 offset, ULONG64 range, const std::vector<UCHAR>& pattern,
                   ULONG64 step, ULONG64* position) {
  // Checked before the empty-pattern rule, so a range of 0 is not-found even for an empty pattern.
  if (range == 0) return STATUS_NOT_FOUND;
  if (pattern.empty()) {
    *position = offset;
    return STATUS_SUCCESS;
  }
  // ~offset is the room left above offset; a larger range clamps end at 2^64-1 instead of wrapping
  // below the offset.
  const ULONG64 end = range > ~offset ? ~ULONG64{0} : offset + range;
  // A candidate is tried only while the whole pattern fits before end; candidate never passes end,
  // so end - candidate cannot wrap.
  for (ULONG64 candidate = offset; pattern.size() <= end - candidate; candidate += step) {
    bool same = true;
    for (ULONG64 i = 0; same && i < pattern.size(); ++i) {
      // Reached only while the earlier bytes agree: a mismatch ends the inner loop first, so a
      // missing byte after a mismatch gives no end-of-data.
      if (candidate + i >= flat.size()) return STATUS_FF_END_OF_DATA;
      same = flat[candidate + i] == pattern[i];
    }
    if (same) {
      *position = candidate;
      return STATUS_SUCCESS;
    }
    // Stops when the next step would pass end, e.g. end 10, candidate 8, step 4, so the candidate
    // never wraps past 2^64.
    if (step > end - candidate) break;
  }
  return STATUS_NOT_FOUND;
}

// Random argument picks, all drawn from the one rng and sized by the flat copy as it stands, so
// they follow the writes.
struct Operations {
  std::mt19937_64& rng;
  std::vector<UCHAR>& flat;

  // The bound is inclusive: the result lies in [0, bound].
  ULONG64 below(ULONG64 bound) { return std::uniform_int_distribution<ULONG64>(0, bound)(rng); }
  // An offset mostly inside the item, sometimes at or past its end.
  ULONG64 offset() { return below(flat.size() + 3); }
  // Up to half the item plus 3 bytes, so some reads and writes run past the end.
  ULONG64 size() { return below(flat.size() / 2 + 3); }
  // A pattern mostly taken from the bytes (so that it matches somewhere), sometimes random.
  std::vector<UCHAR> pattern() {
    // Length 0 to 4; length 0 tests the empty-pattern rule.
    const ULONG64 length = below(4);
    if (length <= flat.size() && below(3) != 0) {
      // from lies in [0, size - length], so the slice fits; the length check before this keeps the
      // subtraction from wrapping.
      const ULONG64 from = below(flat.size() - length);
      return {flat.begin() + from, flat.begin() + from + length};
    }
    std::vector<UCHAR> random(length);
    for (UCHAR& byte : random) byte = static_cast<UCHAR>(below(3));  // few values: partial matches
    return random;
  }
  ULONG64 range() {
    // One pick in five is near 2^64, one is 0 and three are up to 4 past the item's size.
    switch (below(5)) {
      case 0:
        return ~ULONG64{0} - below(3);  // past the end of the 64-bit space
      case 1:
        return 0;
      default:
        return below(flat.size() + 4);
    }
  }
  // Step 1 two times in three, otherwise 1 to 6; never 0.
  ULONG64 step() { return below(3) == 0 ? below(5) + 1 : 1; }
};

TEST_F(ItemPropertyTest, ReadWriteAndFindAgreeWithAFlatBuffer) {
  std::mt19937_64 rng(62);
  for (int shape = 0; shape < kShapes; ++shape) {
    PieceLedger ledger;
    // 0 to 64 bytes, each 0 to 3, so patterns match often.
    std::vector<UCHAR> flat(std::uniform_int_distribution<size_t>(0, 64)(rng));
    for (UCHAR& byte : flat) byte = static_cast<UCHAR>(std::uniform_int_distribution<int>(0, 3)(rng));
    {
      ItemRef item = random_item(flat, rng, 3, ledger);
      // The sizes must agree before any comparison means anything.
      ASSERT_EQ(item.get()->ops->size(item.get()), flat.size()) << "shape " << shape;
      Operations pick{rng, flat};
      for (int operation = 0; operation < kOperationsPerShape; ++operation) {
        const std::string where = "shape " + std::to_string(shape) + ", operation " + std::to_string(operation);
        const ULONG64 offset = pick.offset();
        switch (pick.below(2)) {
          case 0: {
            const ULONG64 size = pick.size();
            std::vector<UCHAR> expected;
            const NTSTATUS status = flat_read(flat, offset, size, expected);
            // 0xEE marks bytes that the read leaves untouched, which must not happen where zeros
            // are expected.
            std::vector<UCHAR> read(size, 0xEE);
            ULONG64 next = 0;
            // One read in four passes no destination and checks only that the bytes exist.
            const bool check_only = pick.below(4) == 0;
            EXPECT_EQ(ff_data_read(item.get(), offset, check_only ? nullptr : read.data(), size, &next), status)
                << where;
            if (!check_only) {
              EXPECT_EQ(read, expected) << where;
            }
            // next is offset + size on success and stays 0 on failure.
            EXPECT_EQ(next, status == STATUS_SUCCESS ? offset + size : 0) << where;
            break;
          }
          case 1: {
            const ULONG64 size = pick.size();
            std::vector<UCHAR> source(size);
            for (UCHAR& byte : source) byte = static_cast<UCHAR>(pick.below(3));
            const bool zeros = pick.below(4) == 0;
            NTSTATUS status = STATUS_SUCCESS;
            // The flat copy is written by the same rule: bytes before the end stay written and the
            // write stops at the end.
            for (ULONG64 i = 0; i < size; ++i) {
              if (offset + i >= flat.size()) {
                status = STATUS_FF_END_OF_DATA;
                break;
              }
              flat[offset + i] = zeros ? 0 : source[i];
            }
            EXPECT_EQ(ff_data_write(item.get(), offset, zeros ? nullptr : source.data(), size), status) << where;
            std::vector<UCHAR> whole(flat.size());
            // The whole item is read back to check that the write landed only where the flat copy
            // says.
            ASSERT_EQ(ff_data_read(item.get(), 0, whole.data(), whole.size(), nullptr), STATUS_SUCCESS) << where;
            EXPECT_EQ(whole, flat) << where;
            break;
          }
        }
        // The find follows each read or write at the same offset, so it searches the updated
        // bytes.
        const std::vector<UCHAR> pattern = pick.pattern();
        const ULONG64 range = pick.range();
        const ULONG64 step = pick.step();
        ULONG64 expected_position = 0;
        ULONG64 position = 0;
        const NTSTATUS status = flat_find(flat, offset, range, pattern, step, &expected_position);
        EXPECT_EQ(ff_data_find(item.get(), offset, range, pattern.data(), pattern.size(), step, &position), status)
            << where << ", range " << range << ", step " << step;
        EXPECT_EQ(position, expected_position) << where;
        // Every piece handed out during the operation has been given back.
        EXPECT_EQ(ledger.outstanding(), 0u) << where;
      }
    }
    EXPECT_EQ(ledger.released_twice(), 0u) << "shape " << shape;
    EXPECT_EQ(ledger.items_destroyed, ledger.items_created) << "shape " << shape;
  }
  // No object with either pool tag is left alive after all the shapes.
  EXPECT_EQ(live_objects("trdM"), 0u);
  EXPECT_EQ(live_objects("trdC"), 0u);
}

}  // namespace
}  // namespace trafficflt_testing
