/*
 * Exercises membuf_reserve and membuf_free through the pool control layer. A small first need
 * takes a zero-filled 4096-byte page from "tbtf". A larger need frees the current block and takes
 * exactly the requested size from "tbtv". A buffer that is already large enough is left alone.
 * Paged buffers take only their large blocks from paged pool. A failed reserve always leaves the
 * buffer empty with nothing live.
 */
#include <vector>

#include "common/memory.h"
#include "km/control/pool.h"
#include "km/status.h"
#include "testing/common/mem_test_support.h"

namespace {

using mem_testing::lookaside_of;
using mem_testing::registered_fixed_alloc;

constexpr ULONG kPageTag = km::pool_tag("tbtf");
constexpr ULONG kLargeTag = km::pool_tag("tbtv");

using MemBufTest = mem_testing::MemUtilsTest;

TEST_F(MemBufTest, APageServesSmallNeedsAndLargerOnesTakeExactlyTheirSize) {
  MemBuf buffer{};
  // 100 bytes fits a page, so the whole 4096-byte page is recorded as the size.
  ASSERT_EQ(membuf_reserve(&buffer, 100), STATUS_SUCCESS);
  FixedAlloc* pages = registered_fixed_alloc("tbtf");
  EXPECT_EQ(buffer.allocator, pages);
  EXPECT_EQ(buffer.size, 4096u);
  auto page = km::control::pool_block_info(buffer.block);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->tag, kPageTag);
  EXPECT_EQ(page->size, 4096u);
  auto* bytes = static_cast<UCHAR*>(buffer.block);
  EXPECT_EQ(std::vector<UCHAR>(bytes, bytes + 4096), std::vector<UCHAR>(4096, 0)) << "zero-filled";

  // 5000 exceeds the page, so the page goes back to its lookaside and a block of exactly 5000
  // bytes replaces it.
  ASSERT_EQ(membuf_reserve(&buffer, 5000), STATUS_SUCCESS);
  EXPECT_EQ(lookaside_of(pages).TotalFrees, 1u) << "the page was given back";
  EXPECT_EQ(buffer.size, 5000u);
  auto large = km::control::pool_block_info(buffer.block);
  ASSERT_TRUE(large.has_value());
  EXPECT_EQ(large->tag, kLargeTag);
  EXPECT_EQ(large->size, 5000u);
  // Under this fixture the default non-paged kind resolves to the no-execute type.
  EXPECT_EQ(large->type, NonPagedPoolNx);

  // Growing from 5000 to 6000 frees the old block before taking the new one, so only one "tbtv"
  // block is ever live.
  ASSERT_EQ(membuf_reserve(&buffer, 6000), STATUS_SUCCESS);
  EXPECT_EQ(buffer.size, 6000u);
  EXPECT_EQ(km::control::pool_stats(kLargeTag).live_blocks, 1u) << "the 5000-byte block was freed";

  membuf_free(&buffer);
  EXPECT_EQ(buffer.block, nullptr);
  EXPECT_EQ(buffer.size, 0u);
  EXPECT_EQ(buffer.allocator, nullptr);
  EXPECT_EQ(km::control::pool_stats(kLargeTag).live_blocks, 0u);
}

TEST_F(MemBufTest, ABufferThatIsLargeEnoughIsKept) {
  MemBuf buffer{};
  // An empty buffer has size 0, which already satisfies a need of 0, so nothing is allocated.
  EXPECT_EQ(membuf_reserve(&buffer, 0), STATUS_SUCCESS);
  EXPECT_EQ(buffer.block, nullptr) << "nothing needed, nothing taken";
  ASSERT_EQ(membuf_reserve(&buffer, 10), STATUS_SUCCESS);
  PVOID page = buffer.block;
  // 4096 equals the page size, and the size check is >=, so the same page is kept.
  EXPECT_EQ(membuf_reserve(&buffer, 4096), STATUS_SUCCESS);
  EXPECT_EQ(buffer.block, page);
  membuf_free(&buffer);
}

TEST_F(MemBufTest, APagedBufferTakesLargeBlocksFromPagedPool) {
  MemBuf buffer{};
  buffer.paged = 1;
  ASSERT_EQ(membuf_reserve(&buffer, 100), STATUS_SUCCESS);
  // A paged buffer still gets its small block from the non-paged "tbtf" page allocator.
  EXPECT_EQ(km::control::pool_block_info(buffer.block)->tag, kPageTag) << "pages are non-paged for everyone";
  ASSERT_EQ(membuf_reserve(&buffer, 8000), STATUS_SUCCESS);
  EXPECT_EQ(km::control::pool_block_info(buffer.block)->type, PagedPool);
  membuf_free(&buffer);
  // Freeing clears the block, size and allocator but keeps the paged choice for the next reserve.
  EXPECT_EQ(buffer.paged, 1u);
}

TEST_F(MemBufTest, AFailedReserveLeavesTheBufferEmpty) {
  struct Case {
    SIZE_T first;  // 0: the buffer starts empty
    SIZE_T then;
    ULONG failing_tag;
  };
  // Cases: an empty buffer failing its page; an empty buffer failing a large block; a page that is
  // freed before a large block fails; and a 5000-byte block that is freed before a 7000-byte block
  // fails.
  const Case cases[] = {{0, 100, kPageTag}, {0, 5000, kLargeTag}, {100, 5000, kLargeTag}, {5000, 7000, kLargeTag}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << " then " << c.then);
    MemBuf buffer{};
    if (c.first != 0) {
      ASSERT_EQ(membuf_reserve(&buffer, c.first), STATUS_SUCCESS);
    }
    km::control::fail_nth_allocation(c.failing_tag, 1);
    EXPECT_EQ(membuf_reserve(&buffer, c.then), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(buffer.block, nullptr);
    EXPECT_EQ(buffer.size, 0u);
    EXPECT_EQ(buffer.allocator, nullptr);
    membuf_free(&buffer);
    // No "tbtv" block may survive any case, including those where a block existed before the
    // failure.
    EXPECT_EQ(km::control::pool_stats(kLargeTag).live_blocks, 0u);
  }
}

}  // namespace
