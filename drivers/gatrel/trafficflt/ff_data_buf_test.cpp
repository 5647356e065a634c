/*
 * Tests for the linear item: a new item is empty with every flag, each appended chunk is one piece
 * in order, sharing returns the same item with another reference, bad arguments to
 * ff_data_buf_alloc_back change nothing, and a failed allocation at either of its steps leaves the
 * item as it was. Leaks are checked through live object counts and, for the chunk bytes, pool
 * statistics.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "km/control/pool.h"
#include "km/status.h"
#include "testing/trafficflt/item_shapes.h"
#include "trafficflt/ff_data.h"
#include "trafficflt_test_support.h"

namespace trafficflt_testing {
namespace {

// The chunk bytes are plain blocks, not objects, so they are counted through pool statistics under
// this tag.
constexpr ULONG kBytesTag = km::pool_tag("trda");

using LinearItemTest = ItemAllocatorTest;

TEST_F(LinearItemTest, ACreatedItemIsEmptyWithEveryFlag) {
  FFDataItem* created = nullptr;
  ASSERT_EQ(ff_data_buf_create(&created), STATUS_SUCCESS);
  ItemRef item(created);
  EXPECT_EQ(item.get()->ops->size(item.get()), 0u);
  EXPECT_EQ(item.get()->ops->flags(item.get()), kFFDataAllFlags);
  PUCHAR data = nullptr;
  ULONG64 length = 0;
  FFPieceRelease release = {};
  // No chunk yet, so even offset 0 is past the end.
  EXPECT_EQ(item.get()->ops->piece_at(item.get(), 0, &data, &length, &release), STATUS_FF_END_OF_DATA);
  EXPECT_EQ(live_objects("trdM"), 1u);
  EXPECT_EQ(ff_data_buf_create(nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(LinearItemTest, ChunksFollowEachOtherAndEachIsOnePiece) {
  const std::vector<UCHAR> bytes = bytes_of("abcdefghij");
  // The sizes sum to 10 and include an empty chunk.
  const uint64_t chunks[] = {3, 0, 6, 1};
  ItemRef item = linear_item(bytes, chunks);
  EXPECT_EQ(item.get()->ops->size(item.get()), 10u);
  // The empty chunk holds no offset.
  EXPECT_EQ(pieces_of(item.get()), (std::vector<Piece>{{"abc", false}, {"defghi", false}, {"j", false}}));

  PUCHAR data = nullptr;
  ULONG64 length = 0;
  FFPieceRelease release = {};
  // Offset 5 lies 2 bytes into the six-byte chunk, so the piece runs from "f" to that chunk's end.
  ASSERT_EQ(item.get()->ops->piece_at(item.get(), 5, &data, &length, &release), STATUS_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), length), "fghi");
  EXPECT_EQ(item.get()->ops->piece_at(item.get(), 10, &data, &length, &release), STATUS_FF_END_OF_DATA);

  // All four chunks count, the empty one too, each with its own byte block.
  EXPECT_EQ(live_objects("trdm"), 4u);
  EXPECT_EQ(km::control::pool_stats(kBytesTag).live_blocks, 4u);
  // Dropping the last reference destroys the item, which releases its chunks, which free their
  // bytes.
  item.reset();
  EXPECT_EQ(live_objects("trdm"), 0u);
  EXPECT_EQ(km::control::pool_stats(kBytesTag).live_blocks, 0u);
  EXPECT_EQ(live_objects("trdM"), 0u);
}

TEST_F(LinearItemTest, ShareGivesTheSameItemWithOneMoreReference) {
  ItemRef item = linear_item(bytes_of("x"), std::vector<uint64_t>{1});
  FFDataItem* shared = nullptr;
  ASSERT_EQ(item.get()->ops->share(item.get(), nullptr, &shared), STATUS_SUCCESS);
  EXPECT_EQ(shared, item.get());
  // Three references now: the helper's, the shared one and this one; the releases below count down
  // from there.
  EXPECT_EQ(item.get()->ops->add_ref(item.get()), STATUS_SUCCESS);
  EXPECT_EQ(item.get()->ops->add_ref(nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(shared->ops->release(shared), 2);
  EXPECT_EQ(shared->ops->release(shared), 1);
  EXPECT_EQ(live_objects("trdM"), 1u);
}

TEST_F(LinearItemTest, AppendingRefusesWhatItCannotHold) {
  ItemRef item = linear_item(bytes_of("ab"), std::vector<uint64_t>{2});
  FFDataItem* created = nullptr;
  ASSERT_EQ(ff_data_comp_create(&created), STATUS_SUCCESS);
  ItemRef composite(created);
  struct Case {
    const char* why;
    FFDataItem* item;
    ULONG64 size;
    bool with_out;
    NTSTATUS expected;
  } cases[] = {
      {"a composite is not linear", composite.get(), 4, true, STATUS_INVALID_PARAMETER},
      {"no item", nullptr, 4, true, STATUS_INVALID_PARAMETER},
      {"no out pointer", item.get(), 4, false, STATUS_INVALID_PARAMETER},
      {"2^31 does not fit the length word", item.get(), ULONG64{1} << 31, true, STATUS_INVALID_PARAMETER},
      {"2^32 + 4 would pass a 32-bit check", item.get(), (ULONG64{1} << 32) + 4, true, STATUS_INVALID_PARAMETER},
      {"below 2^31 but above the allocator's limit", item.get(), (ULONG64{1} << 31) - 1, true,
       STATUS_INSUFFICIENT_RESOURCES},
  };
  // Each case fails before anything joins the list and leaves data null. The 2^32 + 4 case is
  // refused on the 64-bit size, before any cast; the last case passes that check but fails at the
  // byte allocation, after the chunk object was made.
  for (const Case& c : cases) {
    PUCHAR data = nullptr;
    EXPECT_EQ(ff_data_buf_alloc_back(c.item, c.size, c.with_out ? &data : nullptr), c.expected) << c.why;
    EXPECT_EQ(data, nullptr) << c.why;
  }
  EXPECT_EQ(pieces_of(item.get()), (std::vector<Piece>{{"ab", false}}));
  // Still only the first chunk: the object made in the last case was released again.
  EXPECT_EQ(live_objects("trdm"), 1u);
}

// A failure at each allocation leaves the item as it was and nothing allocated.
TEST_F(LinearItemTest, AFailedAllocationLeavesTheItemAsItWas) {
  FFDataItem* none = nullptr;
  km::control::fail_nth_allocation(km::pool_tag("trdM"), 1);
  // ff_item_create cleared the out pointer before the allocation failed.
  EXPECT_EQ(ff_data_buf_create(&none), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(none, nullptr);

  ItemRef item = linear_item(bytes_of("abc"), std::vector<uint64_t>{3});
  // First the chunk object's allocation fails, then the bytes'.
  for (ULONG tag : {km::pool_tag("trdm"), kBytesTag}) {
    km::control::fail_nth_allocation(tag, 1);
    PUCHAR data = nullptr;
    EXPECT_EQ(ff_data_buf_alloc_back(item.get(), 5, &data), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(pieces_of(item.get()), (std::vector<Piece>{{"abc", false}}));
    EXPECT_EQ(live_objects("trdm"), 1u);
    EXPECT_EQ(km::control::pool_stats(kBytesTag).live_blocks, 1u);
  }
  // With nothing failing, the next append lands after the existing chunk.
  PUCHAR data = nullptr;
  ASSERT_EQ(ff_data_buf_alloc_back(item.get(), 2, &data), STATUS_SUCCESS);
  std::memcpy(data, "de", 2);
  EXPECT_EQ(pieces_of(item.get()), (std::vector<Piece>{{"abc", false}, {"de", false}}));
}

}  // namespace
}  // namespace trafficflt_testing
