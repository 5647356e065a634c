/*
 * Tests the fixed-size block allocator: which pool types count as non-paged, how blocks pass
 * through the lookaside list, zeroing, injected pool failures, and the per-processor caches that
 * keep freed blocks at DISPATCH_LEVEL. Each test builds the fixture's allocator_ through set_up,
 * which initializes it and expects success. TearDown runs FixedAllocCleanup on allocator_ whether
 * or not a test already cleaned it up or ever set it up. The tests show that cleanup clears
 * kFixedAllocSetUp and leaves an allocator that was never set up at state 0. PerCpuCacheTest adds
 * helpers to read each processor's chain, and ProcessorLayoutTest reruns the cache set-up on
 * kernels with different processor groups.
 */
#include <cstring>
#include <vector>

#include "common/memory.h"
#include "km/control/pool.h"
#include "km/irql.h"
#include "km/status.h"
#include "testing/common/mem_test_support.h"
#include "testing/kernel/kernel_fixture.h"

namespace {

using mem_testing::AtIrql;
using mem_testing::lookaside_of;

// Blocks are tagged kTag, and the per-processor cache page is expected under kCacheTag. The two
// tags let pool_stats and fail_nth_allocation reach each kind of block separately.
constexpr ULONG kTag = km::pool_tag("tfxa");
constexpr ULONG kCacheTag = km::pool_tag("tbcc");

// One allocator of the test's choosing, set up by the test and cleaned up at the end.
class FixedAllocTest : public mem_testing::LibraryPiecesTest {
 protected:
  void SetUp() override {
    LibraryPiecesTest::SetUp();
    // The memory utilities are set up before any test builds an allocator.
    InitializeMemUtils();
  }
  void TearDown() override {
    // allocator_ starts value-initialised, so this cleanup also runs for tests that never called
    // set_up.
    FixedAllocCleanup(&allocator_);
    LibraryPiecesTest::TearDown();
  }

  // Overwrites allocator_ with a fresh record. EXPECT rather than ASSERT lets a failed
  // initialization still hand back the pointer, and the test then fails on its own checks.
  FixedAlloc* set_up(POOL_TYPE pool_type, ULONG64 block_size, ULONG flags) {
    allocator_ = FixedAlloc{pool_type, block_size, kTag, flags};
    EXPECT_EQ(FixedAllocInitialize(&allocator_), STATUS_SUCCESS);
    return &allocator_;
  }

  FixedAlloc allocator_{};
};

// Allocators with per-processor caches: the set-up reads the processor facts of the test's kernel.
class PerCpuCacheTest : public FixedAllocTest {
 protected:
  // Uses 64-byte non-paged blocks with kFixedAllocPerCpu plus any extra flags. Initialization may
  // still drop the per-processor flag, as the paged and processor-layout tests show.
  FixedAlloc* set_up_cached(ULONG flags = 0) { return set_up(NonPagedPool, 64, kFixedAllocPerCpu | flags); }

  // Reads the slot count straight from the cache page. This is only meaningful when initialization
  // kept the caches, because otherwise cpu_cache is null.
  static ULONG chain_count(const FixedAlloc* allocator, ULONG processor) {
    return allocator->cpu_cache->slots[processor].count;
  }
};

// Each pool type gets its own local allocator of 48-byte blocks. The test checks the state bits,
// the tag, size and pool type of one block, and that cleanup leaves no live block under kTag.
TEST_F(FixedAllocTest, SetUpTellsNonPagedTypesFromPagedOnes) {
  struct Case {
    POOL_TYPE type;
    bool nonpaged;
  };
  const Case cases[] = {{NonPagedPool, true},
                        {PagedPool, false},
                        {NonPagedPoolMustSucceed, true},
                        {NonPagedPoolCacheAligned, true},
                        {PagedPoolCacheAligned, false},
                        {NonPagedPoolCacheAlignedMustS, true},
                        {NonPagedPoolSession, true},
                        {PagedPoolSession, false},
                        {NonPagedPoolMustSucceedSession, true},
                        {NonPagedPoolCacheAlignedSession, true},
                        {PagedPoolCacheAlignedSession, false},
                        {NonPagedPoolCacheAlignedMustSSession, true},
                        {NonPagedPoolNx, true},
                        {NonPagedPoolNxCacheAligned, true},
                        {NonPagedPoolSessionNx, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "pool type " << c.type);
    FixedAlloc allocator{c.type, 48, kTag, 0};
    ASSERT_EQ(FixedAllocInitialize(&allocator), STATUS_SUCCESS);
    // The state after initialization is exactly kFixedAllocSetUp, plus kFixedAllocNonPaged for
    // non-paged types. For example, PagedPoolSession gives kFixedAllocSetUp alone.
    EXPECT_EQ(allocator.state, kFixedAllocSetUp | (c.nonpaged ? kFixedAllocNonPaged : 0));

    PVOID block = fixed_alloc(&allocator);
    ASSERT_NE(block, nullptr);
    auto info = km::control::pool_block_info(block);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->tag, kTag);
    EXPECT_EQ(info->size, 48u);
    // Non-paged lists take no-execute memory on this system's version (10.0).
    EXPECT_EQ(info->type, c.nonpaged ? NonPagedPoolNx : PagedPool);
    // After this free the block stays live in the pool until the cleanup below.
    fixed_free(&allocator, block);

    FixedAllocCleanup(&allocator);
    EXPECT_EQ(allocator.state & kFixedAllocSetUp, 0);
    EXPECT_EQ(km::control::pool_stats(kTag).live_blocks, 0u) << "the list's parked block went back to the pool";
  }
}

// Even with kFixedAllocPerCpu set, cleaning up an allocator that was never initialized frees
// nothing and leaves its state at zero.
TEST_F(FixedAllocTest, CleanupOfAnAllocatorNeverSetUpDoesNothing) {
  FixedAlloc never{NonPagedPool, 32, kTag, kFixedAllocPerCpu};
  FixedAllocCleanup(&never);
  EXPECT_EQ(never.state, 0);
}

// The block is dirtied with 0xAB, freed, and taken again. The same block comes back from the list,
// and all 100 bytes must be zero, so zeroing happens on every allocation and not only when the
// pool first supplies a block.
TEST_F(FixedAllocTest, ZeroFlagZeroesTheWholeBlockEachTime) {
  FixedAlloc* allocator = set_up(NonPagedPool, 100, kFixedAllocZero);
  auto* block = static_cast<UCHAR*>(fixed_alloc(allocator));
  ASSERT_NE(block, nullptr);
  std::memset(block, 0xAB, 100);
  fixed_free(allocator, block);
  auto* again = static_cast<UCHAR*>(fixed_alloc(allocator));
  ASSERT_EQ(again, block) << "the parked block comes back";
  EXPECT_EQ(std::vector<UCHAR>(again, again + 100), std::vector<UCHAR>(100, 0));
  fixed_free(allocator, again);
}

// The first allocation finds the list empty, so TotalAllocates and AllocateMisses are both 1. The
// free then counts once in TotalFrees and leaves one live kTag block.
TEST_F(FixedAllocTest, OutsideCachesBlocksComeFromTheLookasideList) {
  FixedAlloc* allocator = set_up(NonPagedPool, 40, 0);
  PVOID block = fixed_alloc(allocator);
  EXPECT_EQ(lookaside_of(allocator).TotalAllocates, 1u);
  EXPECT_EQ(lookaside_of(allocator).AllocateMisses, 1u);
  fixed_free(allocator, block);
  EXPECT_EQ(lookaside_of(allocator).TotalFrees, 1u);
  EXPECT_EQ(km::control::pool_stats(kTag).live_blocks, 1u) << "parked on the list";
}

TEST_F(FixedAllocTest, AnInjectedPoolFailureGivesNull) {
  FixedAlloc* allocator = set_up(NonPagedPool, 40, 0);
  // This fails only the first pool allocation under kTag. The next call below succeeds.
  km::control::fail_nth_allocation(kTag, 1);
  EXPECT_EQ(fixed_alloc(allocator), nullptr);
  PVOID block = fixed_alloc(allocator);
  EXPECT_NE(block, nullptr);
  fixed_free(allocator, block);
}

TEST_F(PerCpuCacheTest, CachePageIsAZeroedCacheAlignedTbccPage) {
  // The 4-byte blocks check that the per-processor chain link forces the list size up to 8.
  FixedAlloc* allocator = set_up(NonPagedPool, 4, kFixedAllocPerCpu);
  EXPECT_NE(allocator->flags & kFixedAllocPerCpu, 0u);
  ASSERT_NE(allocator->cpu_cache, nullptr);
  // The cache page is one pool block the size of FixedAllocCpuCache, in NonPagedPoolNxCacheAligned
  // under kCacheTag.
  auto info = km::control::pool_block_info(allocator->cpu_cache);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->tag, kCacheTag);
  EXPECT_EQ(info->size, sizeof(FixedAllocCpuCache));
  EXPECT_EQ(info->type, NonPagedPoolNxCacheAligned);
  // Every slot on a new page starts with no head and a zero count.
  for (const FixedAllocCpuSlot& slot : allocator->cpu_cache->slots) {
    EXPECT_EQ(slot.head, nullptr);
    EXPECT_EQ(slot.count, 0u);
  }
  EXPECT_EQ(lookaside_of(allocator).Size, 8u) << "a cached block must hold its chain link";
}

// The block is allocated at PASSIVE_LEVEL, then freed and taken again on processor 1 at each IRQL.
// Only DISPATCH_LEVEL parks it in processor 1's chain. At PASSIVE_LEVEL and APC_LEVEL it goes
// through the lookaside list.
TEST_F(PerCpuCacheTest, BlocksAreCachedOnlyAtExactlyDispatchLevel) {
  struct Case {
    KIRQL irql;
    bool cached;
  };
  for (const Case& c : {Case{PASSIVE_LEVEL, false}, Case{APC_LEVEL, false}, Case{DISPATCH_LEVEL, true}}) {
    SCOPED_TRACE(testing::Message() << "IRQL " << int{c.irql});
    FixedAlloc* allocator = set_up_cached();
    PVOID block = fixed_alloc(allocator);
    ASSERT_NE(block, nullptr);
    {
      AtIrql at(c.irql, 1);
      fixed_free(allocator, block);
      EXPECT_EQ(chain_count(allocator, 1), c.cached ? 1u : 0u);
      EXPECT_EQ(lookaside_of(allocator).TotalFrees, c.cached ? 0u : 1u);
      EXPECT_EQ(fixed_alloc(allocator), block);
      EXPECT_EQ(chain_count(allocator, 1), 0u);
      // When cached, only the first allocation reached the lookaside list, so TotalAllocates stays
      // 1. When not cached, the second allocation counts too, giving 2.
      EXPECT_EQ(lookaside_of(allocator).TotalAllocates, c.cached ? 1u : 2u);
    }
    fixed_free(allocator, block);
    // The next iteration's set_up_cached overwrites allocator_, so each iteration cleans up its
    // own allocator here.
    FixedAllocCleanup(allocator);
  }
}

// Each processor's chain holds at most 50 blocks. The first 50 frees on processor 0 fill it
// without touching the list, and the 51st goes to the lookaside list while the count stays 50.
TEST_F(PerCpuCacheTest, TheFiftyFirstBlockFreedGoesToTheLookasideList) {
  FixedAlloc* allocator = set_up_cached();
  std::vector<PVOID> blocks;
  // These allocations run at PASSIVE_LEVEL, so all 51 blocks come from the lookaside list.
  for (int i = 0; i < 51; ++i) blocks.push_back(fixed_alloc(allocator));
  {
    AtIrql at(DISPATCH_LEVEL, 0);
    for (int i = 0; i < 50; ++i) fixed_free(allocator, blocks[i]);
    EXPECT_EQ(chain_count(allocator, 0), 50u);
    EXPECT_EQ(lookaside_of(allocator).TotalFrees, 0u);
    fixed_free(allocator, blocks[50]);
    EXPECT_EQ(chain_count(allocator, 0), 50u);
    EXPECT_EQ(lookaside_of(allocator).TotalFrees, 1u);
  }
}

// The block is cached on processor 1. An allocation on processor 0 finds its own chain empty and
// takes a second block from the lookaside list, leaving the cached block where it is.
TEST_F(PerCpuCacheTest, EachProcessorTakesOnlyFromItsOwnChain) {
  FixedAlloc* allocator = set_up_cached();
  PVOID block = fixed_alloc(allocator);
  {
    AtIrql at(DISPATCH_LEVEL, 1);
    fixed_free(allocator, block);
  }
  PVOID other;
  {
    AtIrql at(DISPATCH_LEVEL, 0);
    other = fixed_alloc(allocator);
  }
  EXPECT_NE(other, block);
  EXPECT_EQ(chain_count(allocator, 1), 1u) << "the block stays cached for processor 1";
  EXPECT_EQ(lookaside_of(allocator).TotalAllocates, 2u);
  fixed_free(allocator, other);
}

TEST_F(PerCpuCacheTest, ZeroFlagZeroesCachedBlocksToo) {
  // The 64 bytes cleared below are the block size set_up_cached uses.
  FixedAlloc* allocator = set_up_cached(kFixedAllocZero);
  AtIrql at(DISPATCH_LEVEL, 2);
  auto* block = static_cast<UCHAR*>(fixed_alloc(allocator));
  std::memset(block, 0xCD, 64);
  fixed_free(allocator, block);
  auto* again = static_cast<UCHAR*>(fixed_alloc(allocator));
  ASSERT_EQ(again, block);
  EXPECT_EQ(std::vector<UCHAR>(again, again + 64), std::vector<UCHAR>(64, 0));
  fixed_free(allocator, again);
}

// The injected failure under kTag makes the allocation fail even though processor 0 has a cached
// block. The failed call leaves that block in the chain, and the next call returns it.
TEST_F(PerCpuCacheTest, InjectedFailuresReachCachedBlocks) {
  FixedAlloc* allocator = set_up_cached();
  AtIrql at(DISPATCH_LEVEL, 0);
  PVOID block = fixed_alloc(allocator);
  fixed_free(allocator, block);
  km::control::fail_nth_allocation(kTag, 1);
  EXPECT_EQ(fixed_alloc(allocator), nullptr);
  EXPECT_EQ(chain_count(allocator, 0), 1u) << "the block stays cached";
  EXPECT_EQ(fixed_alloc(allocator), block);
  fixed_free(allocator, block);
}

TEST_F(PerCpuCacheTest, CleanupHandsEveryCachedBlockBackAndFreesThePage) {
  FixedAlloc* allocator = set_up_cached();
  std::vector<PVOID> blocks;
  // Sixty blocks are freed 30 per processor on processors 0 and 1. Both counts stay under the cap
  // of 50, so every block ends up in a chain and none on the list.
  for (int i = 0; i < 60; ++i) blocks.push_back(fixed_alloc(allocator));
  for (ULONG processor = 0; processor < 2; ++processor) {
    AtIrql at(DISPATCH_LEVEL, processor);
    for (int i = 0; i < 30; ++i) fixed_free(allocator, blocks[processor * 30 + i]);
  }
  // Cleanup must return all 60 chained blocks to the pool and free the cache page, leaving no live
  // block under either tag.
  FixedAllocCleanup(allocator);
  EXPECT_EQ(allocator->state & kFixedAllocSetUp, 0);
  EXPECT_EQ(allocator->cpu_cache, nullptr);
  EXPECT_EQ(km::control::pool_stats(kTag).live_blocks, 0u);
  EXPECT_EQ(km::control::pool_stats(kCacheTag).live_blocks, 0u);
}

TEST_F(PerCpuCacheTest, ACachePageThatCannotBeHadFailsTheSetUp) {
  // Only the cache page allocation fails. Initialization reports STATUS_INSUFFICIENT_RESOURCES and
  // leaves the allocator not set up, without a page.
  km::control::fail_nth_allocation(kCacheTag, 1);
  allocator_ = FixedAlloc{NonPagedPool, 64, kTag, kFixedAllocPerCpu};
  EXPECT_EQ(FixedAllocInitialize(&allocator_), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(allocator_.state & kFixedAllocSetUp, 0);
  EXPECT_EQ(allocator_.cpu_cache, nullptr);
}

TEST_F(PerCpuCacheTest, PagedAllocatorsGetNoCaches) {
  // A paged allocator has kFixedAllocPerCpu cleared, and no allocation is ever made under
  // kCacheTag.
  FixedAlloc* allocator = set_up(PagedPool, 64, kFixedAllocPerCpu);
  EXPECT_EQ(allocator->flags & kFixedAllocPerCpu, 0u);
  EXPECT_EQ(allocator->cpu_cache, nullptr);
  EXPECT_EQ(km::control::pool_stats(kCacheTag).allocations, 0u);
}

// Whether caches are allowed, by the processors of the system.
struct ProcessorCase {
  // Holds one processor count per group, in group order.
  std::vector<UCHAR> processors_per_group;
  // Tells whether the allocator should keep its per-processor caches on this layout.
  bool caches;
};

// Prints the case for test output. For example, {2, 2} prints as "2 2 processors per group".
void PrintTo(const ProcessorCase& c, std::ostream* out) {
  for (UCHAR count : c.processors_per_group) *out << int{count} << " ";
  *out << "processors per group";
}

class ProcessorLayoutTest : public PerCpuCacheTest, public testing::WithParamInterface<ProcessorCase> {
 protected:
  // Builds the fixture kernel's processor groups from the case, so the cache set-up sees that
  // layout.
  km::control::KernelConfig kernel_config() const override {
    km::control::KernelConfig config;
    config.processors_per_group = GetParam().processors_per_group;
    return config;
  }
};

TEST_P(ProcessorLayoutTest, CachesAreSwitchedOffWithSeveralGroupsOrMoreThan64Processors) {
  // Caches are kept only for a single group of at most 64 processors. Otherwise the flag is
  // cleared, no page is allocated, and a DISPATCH_LEVEL free goes to the lookaside list.
  FixedAlloc* allocator = set_up_cached();
  EXPECT_EQ((allocator->flags & kFixedAllocPerCpu) != 0, GetParam().caches);
  EXPECT_EQ(allocator->cpu_cache != nullptr, GetParam().caches);
  EXPECT_EQ(km::control::pool_stats(kCacheTag).allocations, GetParam().caches ? 1u : 0u);
  PVOID block = fixed_alloc(allocator);
  {
    AtIrql at(DISPATCH_LEVEL, 0);
    fixed_free(allocator, block);
  }
  EXPECT_EQ(lookaside_of(allocator).TotalFrees, GetParam().caches ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Layouts, ProcessorLayoutTest,
                         testing::Values(ProcessorCase{{1}, true}, ProcessorCase{{64}, true},
                                         ProcessorCase{{2, 2}, false},    // two groups
                                         ProcessorCase{{64, 1}, false}),  // 65 processors
                         [](const testing::TestParamInfo<ProcessorCase>& param_info) {
                           // A separator 'x' goes in only once a count has followed "Groups",
                           // which is 6 characters long. So {64, 1} becomes "Groups64x1" and {1}
                           // becomes "Groups1".
                           std::string name = "Groups";
                           for (UCHAR count : param_info.param.processors_per_group) {
                             if (name.size() > 6) name.push_back('x');
                             name.append(std::to_string(count));
                           }
                           return name;
                         });

}  // namespace
