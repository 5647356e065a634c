/*
 * Checks that InitializeMemUtils picks the no-execute non-paged pool types from version 6.2 onward
 * and the plain types before it. It checks both the getters and the pool type that allocations
 * actually receive. It also checks that the library's fixed-size allocators are registered under
 * their tags, and that an auto-init kind stops at the first allocator that fails to set up and
 * cleans up only the ones before it.
 */
#include <cstring>
#include <vector>

#include "common/memory.h"
#include "km/control/pool.h"
#include "km/control/system.h"
#include "km/status.h"
#include "testing/common/mem_test_support.h"
#include "testing/kernel/kernel_fixture.h"

namespace {

// One row per system version: the version to report, and the pool types and lookaside flags the
// module must choose for it.
struct VersionCase {
  const char* name;
  ULONG major;
  ULONG minor;
  POOL_TYPE nonpaged;
  POOL_TYPE cache_aligned;
  ULONG lookaside_flags;
};

// gtest prints a parameter through this, so failures name the version instead of dumping raw
// bytes.
void PrintTo(const VersionCase& c, std::ostream* out) { *out << c.name; }

// The rows straddle the 6.2 boundary: 6.1 keeps the old types and 6.2 switches. Major 10 with
// minor 0 exercises the major-above-6 branch, where the minor version no longer matters.
const VersionCase kVersionCases[] = {
    {"WindowsXP", 5, 1, NonPagedPool, NonPagedPoolCacheAligned, 0},
    {"Windows7", 6, 1, NonPagedPool, NonPagedPoolCacheAligned, 0},
    {"Windows8", 6, 2, NonPagedPoolNx, NonPagedPoolNxCacheAligned, POOL_NX_ALLOCATION},
    {"Windows81", 6, 3, NonPagedPoolNx, NonPagedPoolNxCacheAligned, POOL_NX_ALLOCATION},
    {"Windows10", 10, 0, NonPagedPoolNx, NonPagedPoolNxCacheAligned, POOL_NX_ALLOCATION},
};

// A kernel of the case's version, which the module reads when it starts.
class DefaultPoolTypesTest : public mem_testing::LibraryPiecesTest, public testing::WithParamInterface<VersionCase> {
 protected:
  void SetUp() override {
    LibraryPiecesTest::SetUp();
    // The version must be set before the test body calls InitializeMemUtils, which reads it.
    km::control::set_os_version(GetParam().major, GetParam().minor, 1000);
  }
};

TEST_P(DefaultPoolTypesTest, FollowTheSystemsVersion) {
  const VersionCase& c = GetParam();
  // In the shown code InitializeMemUtils has no failing path, so any other status here means the
  // module changed.
  ASSERT_EQ(InitializeMemUtils(), STATUS_SUCCESS);
  EXPECT_EQ(mem_default_nonpaged_pool_type(), c.nonpaged);
  EXPECT_EQ(mem_default_cache_aligned_pool_type(), c.cache_aligned);
  EXPECT_EQ(mem_nonpaged_lookaside_flags(), c.lookaside_flags);

  // What owners of the default kinds and non-paged fixed-size allocators get.
  const VarAlloc nonpaged = {kVarAllocDefaultNonPaged, km::pool_tag("tdef"), NormalPoolPriority, 0};
  // The default kinds are resolved to a concrete pool type when an allocation is made, so the
  // block's recorded type must match the getter.
  const VarAlloc cache_aligned = {kVarAllocDefaultCacheAligned, km::pool_tag("tdef"), NormalPoolPriority, 0};
  PVOID block = nullptr;
  ASSERT_EQ(mem_alloc_n(&nonpaged, 16, &block), STATUS_SUCCESS);
  EXPECT_EQ(km::control::pool_block_info(block)->type, c.nonpaged);
  mem_free_n(&nonpaged, block);
  ASSERT_EQ(mem_alloc_n(&cache_aligned, 16, &block), STATUS_SUCCESS);
  EXPECT_EQ(km::control::pool_block_info(block)->type, c.cache_aligned);
  mem_free_n(&cache_aligned, block);

  // The allocator asks for plain NonPagedPool, yet its lookaside must end up no-execute wherever
  // the version allows it.
  FixedAlloc fixed = {NonPagedPool, 32, km::pool_tag("tdef"), 0};
  ASSERT_EQ(FixedAllocInitialize(&fixed), STATUS_SUCCESS);
  // Expected type from the row: flags 0 means NonPagedPool, and POOL_NX_ALLOCATION means
  // NonPagedPoolNx.
  EXPECT_EQ(fixed.lookaside.nonpaged.L.Type, c.lookaside_flags == 0 ? NonPagedPool : NonPagedPoolNx);
  FixedAllocCleanup(&fixed);
}

// The lambda names each instance by its row, for example
// Versions/DefaultPoolTypesTest.FollowTheSystemsVersion/Windows8.
INSTANTIATE_TEST_SUITE_P(Versions, DefaultPoolTypesTest, testing::ValuesIn(kVersionCases),
                         [](const testing::TestParamInfo<VersionCase>& param_info) { return param_info.param.name; });

using MemUtilsRegistrationTest = testing_support::KernelTest;

TEST_F(MemUtilsRegistrationTest, TheLibrarysAllocatorsAreItemsNamedByTheirTags) {
  for (const char* name : {"tb01", "tb02", "tb05", "tb10", "tb20", "tb40", "tbtf", "thlo", "tbol", "tbsi", "tbtw", "tbWp"}) {
    FixedAlloc* allocator = mem_testing::registered_fixed_alloc(name);
    ASSERT_NE(allocator, nullptr) << name;
    // The tag must hold the name's four characters in the same byte order.
    EXPECT_EQ(std::memcmp(&allocator->tag, name, 4), 0) << name;
  }
}

// The kind stops at an allocator that cannot be set up and cleans up only those before it.
using FixedAllocKindTest = mem_testing::LibraryPiecesTest;

TEST_F(FixedAllocKindTest, AFailedAllocatorStopsTheKindAndOnlyThoseBeforeItAreCleanedUp) {
  // Sets the default pool types before any allocator in the table is set up.
  InitializeMemUtils();
  FixedAlloc allocators[3] = {{NonPagedPool, 32, km::pool_tag("tka0"), kFixedAllocPerCpu},
                              {NonPagedPool, 32, km::pool_tag("tka1"), kFixedAllocPerCpu},
                              {NonPagedPool, 32, km::pool_tag("tka2"), kFixedAllocPerCpu}};
  // A copy of the real kind with its counters zeroed, so registrations made elsewhere do not
  // disturb this table's counts.
  GvItemKind kind = gvMemUtilsFixedAllocs;
  kind.done = 0;
  kind.pending = 0;
  AutoInitStep step{GvItemKindInit, GvItemKindCleanup, &kind};
  // The kind's own step comes first, then its three allocators in order, so initialization visits
  // them as 0, 1, 2.
  const AutoInitEntry entries[] = {{&AUTOINIT, &step},
                                   {&FIXED_ALLOC_MARKER, &allocators[0]},
                                   {&FIXED_ALLOC_MARKER, &allocators[1]},
                                   {&FIXED_ALLOC_MARKER, &allocators[2]}};
  const AutoInitEntry* table[] = {&entries[0], &entries[1], &entries[2], &entries[3]};

  km::control::fail_nth_allocation(km::pool_tag("tbcc"), 2);  // the second allocator's cache page
  // Initialization stops and returns the allocation failure of the second allocator.
  EXPECT_EQ(process_auto_init_table(table, AutoInitStepInit, nullptr, FALSE), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(allocators[0].state & kFixedAllocSetUp, kFixedAllocSetUp);
  EXPECT_EQ(allocators[1].state & kFixedAllocSetUp, 0);
  // The third allocator was never reached, so its state is still all zero.
  EXPECT_EQ(allocators[2].state, 0);

  EXPECT_EQ(process_auto_init_table(table, AutoInitStepCleanup, nullptr, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(allocators[0].state & kFixedAllocSetUp, 0);
  // The first allocator gave its page back, and the failed one held none, so nothing tagged "tbcc"
  // is still live.
  EXPECT_EQ(km::control::pool_stats(km::pool_tag("tbcc")).live_blocks, 0u);
}

}  // namespace
