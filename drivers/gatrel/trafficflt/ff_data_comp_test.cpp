/*
 * Tests for the composite item: its pieces are its sources' own pieces clipped to each range, bad
 * push-backs change nothing, a shrink drops whole leading pieces only, the flags cache follows
 * push-backs and shrinks, and destruction releases each source once. ChangingComposite runs
 * scripted and random sequences of appends, failed range appends, shrinks and reads against a flat
 * string, exercising the look-up cursor and the rollback of a failed ff_data_comp_push_range. The
 * last test checks that failed allocations change nothing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "km/control/pool.h"
#include "km/status.h"
#include "testing/trafficflt/item_shapes.h"
#include "trafficflt/ff_data.h"
#include "trafficflt_test_support.h"

namespace trafficflt_testing {
namespace {

using CompositeItemTest = ItemAllocatorTest;

ItemRef empty_composite() {
  FFDataItem* created = nullptr;
  EXPECT_EQ(ff_data_comp_create(&created), STATUS_SUCCESS);
  return ItemRef(created);
}

FFDataComp* comp_of(const ItemRef& item) { return reinterpret_cast<FFDataComp*>(item.get()); }

TEST_F(CompositeItemTest, ACreatedCompositeIsEmptyWithEveryFlag) {
  ItemRef item = empty_composite();
  EXPECT_EQ(item.get()->ops->size(item.get()), 0u);
  EXPECT_EQ(item.get()->ops->flags(item.get()), kFFDataAllFlags);
  EXPECT_TRUE(pieces_of(item.get()).empty());
  EXPECT_EQ(live_objects("trdC"), 1u);
  EXPECT_EQ(ff_data_comp_create(nullptr), STATUS_INVALID_PARAMETER);
}

// A look-up gives the source item's own piece, clipped to the end of the range, with its release.
TEST_F(CompositeItemTest, PiecesAreTheSourcesPiecesClippedToEachRange) {
  PieceLedger ledger;
  // Chunks "0123" and "456789"; the ranges hold 5, 6, 0 and 1 bytes, 12 in all.
  ItemRef linear = linear_item(bytes_of("0123456789"), std::vector<uint64_t>{4, 6});
  ItemRef counted = test_item(bytes_of("abcdefgh"), ledger, {.max_piece = 3});
  const ItemRange ranges[] = {{linear.get(), 2, 5}, {counted.get(), 1, 6}, {linear.get(), 0, 0}, {linear.get(), 9, 1}};
  ItemRef item = composite_item(ranges);
  EXPECT_EQ(item.get()->ops->size(item.get()), 12u);
  // Range 2..6 of the linear item gives "23" from its first chunk, then "456" from the second,
  // clipped at the range's end; the counted item hands out at most 3 bytes a piece, each with a
  // release; the empty range holds no offset.
  EXPECT_EQ(pieces_of(item.get()),
            (std::vector<Piece>{{"23", false}, {"456", false}, {"bcd", true}, {"efg", true}, {"9", false}}));
  EXPECT_EQ(ledger.outstanding(), 0u);

  PUCHAR data = nullptr;
  ULONG64 length = 0;
  FFPieceRelease release = {};
  EXPECT_EQ(item.get()->ops->piece_at(item.get(), 12, &data, &length, &release), STATUS_FF_END_OF_DATA);
}

TEST_F(CompositeItemTest, ASourceWithoutAPieceOperationIsNotSupported) {
  PieceLedger ledger;
  ItemRef source = test_item(bytes_of("abc"), ledger, {.has_piece_at = false});
  const ItemRange ranges[] = {{source.get(), 0, 3}};
  ItemRef item = composite_item(ranges);
  PUCHAR data = nullptr;
  ULONG64 length = 0;
  FFPieceRelease release = {};
  // The composite took the source without complaint; only the look-up finds it has no piece
  // operation.
  EXPECT_EQ(item.get()->ops->piece_at(item.get(), 1, &data, &length, &release), STATUS_NOT_SUPPORTED);
}

TEST_F(CompositeItemTest, PushingBackRefusesWhatItCannotHold) {
  PieceLedger ledger;
  ItemRef composite = empty_composite();
  ItemRef linear = linear_item(bytes_of("ab"), std::vector<uint64_t>{2});
  ItemRef without_add_ref = test_item(bytes_of("cd"), ledger, {.has_add_ref = false});
  struct Case {
    const char* why;
    FFDataItem* composite;
    FFDataItem* item;
    NTSTATUS expected;
  } cases[] = {
      {"a linear item is not a composite", linear.get(), linear.get(), STATUS_INVALID_PARAMETER},
      {"no composite", nullptr, linear.get(), STATUS_INVALID_PARAMETER},
      {"no item", composite.get(), nullptr, STATUS_INVALID_PARAMETER},
      {"an item that cannot be held", composite.get(), without_add_ref.get(), STATUS_NOT_SUPPORTED},
  };
  // Each case fails before a reference is taken or a piece is made.
  for (const Case& c : cases) {
    EXPECT_EQ(ff_data_comp_push_back(c.composite, c.item, 0, 2), c.expected) << c.why;
  }
  EXPECT_EQ(composite.get()->ops->size(composite.get()), 0u);
  EXPECT_EQ(comp_of(composite)->first, nullptr);
  EXPECT_EQ(live_objects("trdc"), 0u);
  // A result of 0 shows the ItemRef held the only reference, so no case kept one.
  EXPECT_EQ(linear.get()->ops->release(linear.get()), 0);  // no reference was taken
  linear.release();
}

TEST_F(CompositeItemTest, ShrinkingDropsWholeLeadingPiecesOnly) {
  struct Case {
    ULONG64 size;
    ULONG64 dropped;
    std::string left;
  } cases[] = {
      {0, 0, "abcdefghijkl"}, {2, 0, "abcdefghijkl"}, {3, 3, "defghijkl"}, {6, 3, "defghijkl"},   {7, 7, "hijkl"},
      {11, 7, "hijkl"},       {12, 12, ""},           {100, 12, ""},       {~ULONG64{0}, 12, ""},
  };
  // Pieces of 3, 4 and 5 bytes. Whole pieces go while each fits in what is left of the size: 6
  // drops 3 (the next 4 exceed the 3 left), 11 drops 7, and ~0 drops all 12 without overflow since
  // only size - taken is computed.
  for (const Case& c : cases) {
    PieceLedger ledger;
    ItemRef source = test_item(bytes_of("abcdefghijkl"), ledger);
    const ItemRange ranges[] = {{source.get(), 0, 3}, {source.get(), 3, 4}, {source.get(), 7, 5}};
    ItemRef item = composite_item(ranges);
    // Preset so that a missing write would show.
    ULONG64 dropped = 99;
    ASSERT_EQ(ff_data_comp_shrink_front(item.get(), c.size, &dropped), STATUS_SUCCESS);
    EXPECT_EQ(dropped, c.dropped) << c.size;
    EXPECT_EQ(item.get()->ops->size(item.get()), 12 - c.dropped) << c.size;
    std::string left;
    for (const Piece& piece : pieces_of(item.get())) left += piece.bytes;
    EXPECT_EQ(left, c.left) << c.size;
    EXPECT_EQ(ff_data_comp_shrink_front(item.get(), 0, nullptr), STATUS_SUCCESS);
  }
  ItemRef linear = linear_item(bytes_of("ab"), std::vector<uint64_t>{2});
  EXPECT_EQ(ff_data_comp_shrink_front(linear.get(), 1, nullptr), STATUS_INVALID_PARAMETER);
}

// The cache holds the AND of the pieces' flags: a push-back ANDs into a valid cache, a shrink
// leaves it to be computed at the next question; an item without flags counts as none.
TEST_F(CompositeItemTest, TheFlagsCacheIsAndedByPushBackAndInvalidatedByShrink) {
  PieceLedger ledger;
  ItemRef low = test_item(bytes_of("ab"), ledger, {.flags = 0x0F});
  ItemRef odd = test_item(bytes_of("cd"), ledger, {.flags = 0x55});
  ItemRef none = test_item(bytes_of("ef"), ledger, {.has_flags = false});
  ItemRef item = empty_composite();

  ASSERT_EQ(ff_data_comp_push_back(item.get(), low.get(), 0, 2), STATUS_SUCCESS);
  // The cache starts with every flag, so the first push-back leaves 0x0F; then 0x0F & 0x55 gives
  // 0x05.
  EXPECT_EQ(comp_of(item)->cached_flags, 0x0Fu);
  ASSERT_EQ(ff_data_comp_push_back(item.get(), odd.get(), 0, 2), STATUS_SUCCESS);
  EXPECT_EQ(comp_of(item)->cached_flags, 0x05u);
  EXPECT_EQ(item.get()->ops->flags(item.get()), 0x05u);

  ULONG64 dropped = 0;
  // Drops the 2-byte low piece; the cache is marked stale rather than recomputed.
  ASSERT_EQ(ff_data_comp_shrink_front(item.get(), 2, &dropped), STATUS_SUCCESS);
  EXPECT_EQ(comp_of(item)->cached_flags, kFFDataFlagsStale);
  // A push-back leaves a stale cache stale.
  ASSERT_EQ(ff_data_comp_push_back(item.get(), odd.get(), 0, 1), STATUS_SUCCESS);
  EXPECT_EQ(comp_of(item)->cached_flags, kFFDataFlagsStale);
  // Recomputed over the two odd pieces left, then kept.
  EXPECT_EQ(item.get()->ops->flags(item.get()), 0x55u);
  EXPECT_EQ(comp_of(item)->cached_flags, 0x55u);

  ASSERT_EQ(ff_data_comp_push_back(item.get(), none.get(), 0, 2), STATUS_SUCCESS);
  // An item without flags counts as 0, ANDed into the valid cache.
  EXPECT_EQ(item.get()->ops->flags(item.get()), 0u);
  // Drops both odd pieces, 2 + 1 bytes, leaving only the flagless one.
  ASSERT_EQ(ff_data_comp_shrink_front(item.get(), 3, &dropped), STATUS_SUCCESS);
  ASSERT_EQ(dropped, 3u);
  EXPECT_EQ(item.get()->ops->flags(item.get()), 0u);
  ASSERT_EQ(ff_data_comp_shrink_front(item.get(), 2, &dropped), STATUS_SUCCESS);
  // With the last piece gone, the AND over no pieces is every flag.
  EXPECT_EQ(item.get()->ops->flags(item.get()), kFFDataAllFlags);
}

TEST_F(CompositeItemTest, DestroyingItReleasesEachSourceItemOnce) {
  PieceLedger ledger;
  ItemRef shared = test_item(bytes_of("abcdef"), ledger);
  ItemRef alone = test_item(bytes_of("gh"), ledger);
  {
    const ItemRange ranges[] = {{shared.get(), 0, 2}, {alone.get(), 0, 2}, {shared.get(), 4, 2}};
    ItemRef inner = composite_item(ranges);
    const ItemRange outer_ranges[] = {{inner.get(), 1, 4}, {shared.get(), 2, 2}};
    ItemRef outer = composite_item(outer_ranges);
    shared.reset();
    alone.reset();
    inner.reset();
    EXPECT_EQ(ledger.items_destroyed, 0u);
    EXPECT_EQ(live_objects("trdC"), 2u);
    // Five pieces: inner's three and outer's two, one of which holds inner itself and keeps it
    // alive after its ItemRef let go.
    EXPECT_EQ(live_objects("trdc"), 5u);
  }
  // Destroying outer released inner, whose pieces, with outer's own, released shared and alone;
  // each was destroyed once.
  EXPECT_EQ(ledger.items_destroyed, 2u);
  EXPECT_EQ(live_objects("trdC"), 0u);
  EXPECT_EQ(live_objects("trdc"), 0u);
}

// A composite changed and read step by step, against a flat copy of the bytes it should hold. Its
// pieces are ranges of a linear item of letters; a failed range comes from a composite of that
// item's first 10 bytes, asked for more than it holds.
class ChangingComposite {
 public:
  enum class Op { kRead, kPushBack, kPushRange, kFailedPushRange, kShrink };
  struct Step {
    Op op;
    ULONG64 offset;  // for kShrink, the size to drop
    ULONG64 length;
  };
  static constexpr ULONG64 kSourceSize = 52;

  // The source is one 52-byte chunk of letters; the short source is a composite of its first 10
  // bytes, so a range reaching past byte 10 of it fails.
  ChangingComposite()
      : source_(linear_item(bytes_of(kLetters), std::vector<uint64_t>{kSourceSize})),
        short_source_(composite_item(std::vector<ItemRange>{{source_.get(), 0, 10}})),
        item_(empty_composite()) {}

  // Applies the step to the composite and to flat_, then checks that the sizes still agree.
  void run(const Step& step) {
    FFDataItem* item = item_.get();
    switch (step.op) {
      case Op::kRead: {
        std::string read(step.length, '\0');
        // Nothing to read is read anywhere.
        const bool whole =
            step.length == 0 || (step.offset <= flat_.size() && step.length <= flat_.size() - step.offset);
        // A read running past the end fails with STATUS_FF_END_OF_DATA; the offset is checked
        // first so the subtraction cannot wrap.
        ASSERT_EQ(ff_data_read(item, step.offset, read.data(), step.length, nullptr),
                  whole ? STATUS_SUCCESS : STATUS_FF_END_OF_DATA);
        if (whole && step.length != 0) EXPECT_EQ(read, flat_.substr(step.offset, step.length));
        break;
      }
      case Op::kPushBack:
      case Op::kPushRange:
        // Both append the same bytes; a range that continues the last piece of the same source
        // lengthens that piece instead of adding one.
        ASSERT_EQ(step.op == Op::kPushBack ? ff_data_comp_push_back(item, source_.get(), step.offset, step.length)
                                           : ff_data_comp_push_range(item, source_.get(), step.offset, step.length),
                  STATUS_SUCCESS);
        flat_ += std::string(kLetters).substr(step.offset, step.length);
        break;
      case Op::kFailedPushRange:
        // The short source is a composite, so its pieces are appended one by one up to the
        // shortfall; the rollback then gives them back and restores the last piece's length, so
        // flat_ stays as it was.
        ASSERT_EQ(ff_data_comp_push_range(item, short_source_.get(), step.offset, step.length), STATUS_FF_END_OF_DATA);
        break;
      case Op::kShrink: {
        ULONG64 dropped = 0;
        ASSERT_EQ(ff_data_comp_shrink_front(item, step.offset, &dropped), STATUS_SUCCESS);
        // Only what was dropped, which is whole pieces, leaves the front of the copy.
        flat_.erase(0, dropped);
        break;
      }
    }
    ASSERT_EQ(item->ops->size(item), flat_.size());
  }

  const std::string& flat() const { return flat_; }

 private:
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  ItemRef source_;
  ItemRef short_source_;
  ItemRef item_;
  std::string flat_;
};

// A look-up starts from the piece the last one found when it can: reads backward, and reads after
// each change of the pieces, still find the right bytes.
TEST_F(CompositeItemTest, ReadsFindTheirBytesInAnyOrderAndAfterEachChange) {
  using Op = ChangingComposite::Op;
  // Pieces "abc", "defg", "", "hijkl", "mnopqrst", "uvwxyz".
  const std::vector<ChangingComposite::Step> pieces = {{Op::kPushBack, 0, 3},  {Op::kPushBack, 3, 4},
                                                       {Op::kPushBack, 7, 0},  {Op::kPushBack, 7, 5},
                                                       {Op::kPushBack, 12, 8}, {Op::kPushBack, 20, 6}};
  // The pieces start at 0, 3, 7, 7, 12 and 20, 26 bytes in all. Reading 21..24 leaves the cursor
  // on "uvwxyz" at 20, so the read at 1 must restart from the head; reading 15 leaves it on
  // "mnopqrst" at 12, and a read at 12 starts from it.
  struct Case {
    // A shrink of 12 drops the first four pieces, the cursor's "hijkl" among them; a shrink of 7
    // also drops the empty piece (0 fits in the 0 left) and shifts every offset, so
    // comp_list_changed must forget the cursor.
    const char* what;
    // A push_range of 26, 4 continues "uvwxyz" (source 20 + 6) and lengthens it. The failed
    // push_range of 4, 20 appends a 6-byte piece, finds 14 bytes missing and drops it again. After
    // a push_back of 2, 3, the failed push_range of 5, 10 lengthens that piece to 8 before
    // failing, so the rollback must restore 3: 26..28 reads "cde" and 29 is past the end.
    std::vector<ChangingComposite::Step> steps;
  } cases[] = {
      {"backward after forward reads", {{Op::kRead, 2, 3}, {Op::kRead, 21, 4}, {Op::kRead, 1, 20}, {Op::kRead, 8, 2}}},
      {"a read within the piece found last, behind the offset found",
       {{Op::kRead, 15, 2}, {Op::kRead, 12, 1}, {Op::kRead, 13, 3}}},
      {"past the end, then back", {{Op::kRead, 24, 5}, {Op::kRead, 26, 1}, {Op::kRead, 0, 26}}},
      {"a shrink that drops the piece found last",
       {{Op::kRead, 9, 2}, {Op::kShrink, 12, 0}, {Op::kRead, 7, 3}, {Op::kRead, 0, 3}}},
      {"a shrink that moves the piece found last",
       {{Op::kRead, 13, 2}, {Op::kShrink, 7, 0}, {Op::kRead, 13, 2}, {Op::kRead, 5, 3}}},
      {"a shrink of everything, then new pieces",
       {{Op::kRead, 25, 1}, {Op::kShrink, 26, 0}, {Op::kPushBack, 26, 24}, {Op::kRead, 21, 2}}},
      {"pieces appended after the piece found last", {{Op::kRead, 25, 1}, {Op::kPushBack, 40, 3}, {Op::kRead, 24, 5}}},
      {"the piece found last lengthened", {{Op::kRead, 25, 1}, {Op::kPushRange, 26, 4}, {Op::kRead, 22, 8}}},
      {"a failed append after the piece found last",
       {{Op::kRead, 25, 1}, {Op::kFailedPushRange, 4, 20}, {Op::kRead, 22, 4}, {Op::kRead, 26, 1}}},
      {"a failed append that had lengthened the piece found last",
       {{Op::kPushBack, 2, 3},
        {Op::kRead, 27, 2},
        {Op::kFailedPushRange, 5, 10},
        {Op::kRead, 26, 3},
        {Op::kRead, 29, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChangingComposite composite;
    for (const ChangingComposite::Step& step : pieces) composite.run(step);
    for (const ChangingComposite::Step& step : c.steps) {
      composite.run(step);
      // After a fatal failure the composite's state is unknown, so the remaining steps are
      // skipped.
      if (HasFatalFailure()) break;
    }
  }
  // Each case's composite, destroyed at the end of its iteration, gave back every piece.
  EXPECT_EQ(live_objects("trdc"), 0u);
}

// Random changes and reads, each read checked against the flat copy.
TEST_F(CompositeItemTest, RandomChangesAndReadsAgreeWithAFlatCopy) {
  using Op = ChangingComposite::Op;
  // A fixed seed makes every run repeat exactly.
  std::mt19937_64 rng(115);
  // Draws from 0 through bound, bound included.
  auto below = [&](ULONG64 bound) { return std::uniform_int_distribution<ULONG64>(0, bound)(rng); };
  for (int run = 0; run < 100; ++run) {
    ChangingComposite composite;
    for (int i = 0; i < 60; ++i) {
      const ULONG64 size = composite.flat().size();
      ChangingComposite::Step step = {};
      // Draws 0 through 9: appends take 2 in 10, failed appends 1, shrinks 1 and reads the other
      // 6.
      switch (below(9)) {
        case 0:
        case 1: {
          // An offset of 52 leaves room for nothing, so its length is 0; every length keeps the
          // range inside the source.
          const ULONG64 offset = below(ChangingComposite::kSourceSize);
          step = {below(1) == 0 ? Op::kPushBack : Op::kPushRange, offset,
                  below(std::min<ULONG64>(6, ChangingComposite::kSourceSize - offset))};
          break;
        }
        case 2:
          // From any offset up to 9, 11 bytes reach past the short source's 10, so this append
          // always fails.
          step = {Op::kFailedPushRange, below(9), 11};
          break;
        case 3:
          step = {Op::kShrink, below(size / 2 + 1), 0};
          break;
        default:
          // Offsets up to size + 1 also try reads that start at or past the end.
          step = {Op::kRead, below(size + 2), below(8)};
          break;
      }
      composite.run(step);
      if (HasFatalFailure() || HasNonfatalFailure()) {
        ADD_FAILURE() << "run " << run << ", step " << i;
        return;
      }
    }
  }
}

// A failure at each allocation leaves the composite, and the item pushed, as they were.
TEST_F(CompositeItemTest, AFailedAllocationLeavesTheCompositeAsItWas) {
  FFDataItem* none = nullptr;
  km::control::fail_nth_allocation(km::pool_tag("trdC"), 1);
  EXPECT_EQ(ff_data_comp_create(&none), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(none, nullptr);

  PieceLedger ledger;
  ItemRef first = test_item(bytes_of("ab"), ledger, {.flags = 0x0F});
  ItemRef second = test_item(bytes_of("cd"), ledger, {.flags = 0x30});
  const ItemRange ranges[] = {{first.get(), 0, 2}};
  ItemRef item = composite_item(ranges);
  km::control::fail_nth_allocation(km::pool_tag("trdc"), 1);
  // push_back took a reference before the piece allocation failed and gave it back.
  EXPECT_EQ(ff_data_comp_push_back(item.get(), second.get(), 0, 2), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(item.get()->ops->size(item.get()), 2u);
  // The cache is ANDed only once the piece has joined, so it keeps 0x0F.
  EXPECT_EQ(comp_of(item)->cached_flags, 0x0Fu);
  EXPECT_EQ(pieces_of(item.get()), (std::vector<Piece>{{"ab", true}}));
  EXPECT_EQ(live_objects("trdc"), 1u);
  second.reset();  // the failed push-back kept no reference
  // Dropping the test's reference destroys the second item at once.
  EXPECT_EQ(ledger.items_destroyed, 1u);
}

}  // namespace
}  // namespace trafficflt_testing
