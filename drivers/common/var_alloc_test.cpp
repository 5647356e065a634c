/*
 * Tests the variable-size allocators against a simulated pool. It covers which owners are served
 * from the six size classes and which get a pool block of their own, and which block each request
 * size lands in. It also checks zeroing, the 512-megabyte limit, the header overflow check,
 * injected pool failures, and mem_realloc_n's paths for growing, keeping, freeing and failing. The
 * pool's per-block info, its per-tag statistics and the classes' lookaside counters show where
 * each block came from and whether it went back.
 */
#include <cstring>
#include <vector>

#include "common/memory.h"
#include "km/control/pool.h"
#include "km/status.h"
#include "testing/common/mem_test_support.h"

namespace {

using mem_testing::lookaside_of;
using mem_testing::registered_fixed_alloc;
using mem_testing::size_class_header;

// Differs from every class tag, so a block's tag tells a size-class block apart from the owner's
// own pool block.
constexpr ULONG kOwnerTag = km::pool_tag("tvar");

// Qualifies for size classes: the default non-paged kind, normal priority and the size-class flag.
// kPlainOwner differs only in lacking the flag, so it gets one pool block per request.
constexpr VarAlloc kSizeClassOwner = {kVarAllocDefaultNonPaged, kOwnerTag, NormalPoolPriority, kVarAllocSizeClasses};
constexpr VarAlloc kPlainOwner = {kVarAllocDefaultNonPaged, kOwnerTag, NormalPoolPriority, 0};

using VarAllocTest = mem_testing::MemUtilsTest;

// The cases are boundary pairs. Each class holds up to its block size minus the 8-byte header, so
// 128 fits tb01 (136 - 8) while 129 moves to tb02. 4097 fits no class, so it goes to the pool with
// its header: 4105 bytes under the owner's tag.
TEST_F(VarAllocTest, SizeClassOwnersServeUpTo4096BytesFromTheSixClasses) {
  struct Case {
    SIZE_T size;
    const char* size_class;  // null: a pool block of the owner
    SIZE_T capacity;         // what a block of the class holds besides the 8-byte header
  };
  const Case cases[] = {{0, "tb01", 128},     {128, "tb01", 128},   {129, "tb02", 256},   {256, "tb02", 256},
                        {257, "tb05", 512},   {512, "tb05", 512},   {513, "tb10", 1024},  {1024, "tb10", 1024},
                        {1025, "tb20", 2048}, {2048, "tb20", 2048}, {2049, "tb40", 4096}, {4096, "tb40", 4096},
                        {4097, nullptr, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes");
    PVOID bytes = nullptr;
    ASSERT_EQ(mem_alloc_n(&kSizeClassOwner, c.size, &bytes), STATUS_SUCCESS);
    // The header records the requested size rather than the class capacity; mem_free_n looks the
    // class up again from this size.
    EXPECT_EQ(size_class_header(bytes)->size, c.size);
    EXPECT_EQ(size_class_header(bytes)->owner_tag, kOwnerTag);
    auto block = km::control::pool_block_info(size_class_header(bytes));
    ASSERT_TRUE(block.has_value()) << "the header opens the block";
    // Class blocks and the owner's larger block are expected to have the same pool type.
    EXPECT_EQ(block->type, NonPagedPoolNx);
    if (c.size_class != nullptr) {
      FixedAlloc* size_class = registered_fixed_alloc(c.size_class);
      ASSERT_NE(size_class, nullptr);
      EXPECT_EQ(block->tag, size_class->tag);
      EXPECT_EQ(block->size, c.capacity + 8);
      // The lookaside list's free count rising by one shows the block went back to its class
      // rather than to the pool.
      const ULONG frees_before = lookaside_of(size_class).TotalFrees;
      mem_free_n(&kSizeClassOwner, bytes);
      EXPECT_EQ(lookaside_of(size_class).TotalFrees, frees_before + 1) << "back to its class";
    } else {
      EXPECT_EQ(block->tag, kOwnerTag);
      EXPECT_EQ(block->size, 4105u);
      mem_free_n(&kSizeClassOwner, bytes);
      EXPECT_EQ(km::control::pool_stats(kOwnerTag).live_blocks, 0u) << "back to the pool";
    }
  }
}

// An owner misses the size classes if its pool kind is not the default non-paged one, its priority
// is not normal, or it lacks the flag. Such an owner gets a block without a header: asking for 64
// bytes yields exactly 64 bytes under the owner's tag, of the pool type its kind resolves to.
TEST_F(VarAllocTest, OnlyDefaultNonPagedNormalPriorityOwnersUseSizeClasses) {
  struct Case {
    VarAlloc owner;
    POOL_TYPE pool_type;  // of the pool block the owner gets instead
  };
  const Case cases[] = {
      {{1, kOwnerTag, NormalPoolPriority, kVarAllocSizeClasses}, PagedPool},
      {{kVarAllocDefaultCacheAligned, kOwnerTag, NormalPoolPriority, kVarAllocSizeClasses}, NonPagedPoolNxCacheAligned},
      {{kVarAllocDefaultNonPaged, kOwnerTag, HighPoolPriority, kVarAllocSizeClasses}, NonPagedPoolNx},
      {{NonPagedPool, kOwnerTag, NormalPoolPriority, 0}, NonPagedPoolNx},  // kind 0 is the default type
      {{PagedPoolCacheAligned, kOwnerTag, NormalPoolPriority, 0}, PagedPoolCacheAligned},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "pool kind " << c.owner.pool_kind << ", priority " << c.owner.priority);
    PVOID block = nullptr;
    ASSERT_EQ(mem_alloc_n(&c.owner, 64, &block), STATUS_SUCCESS);
    auto info = km::control::pool_block_info(block);
    ASSERT_TRUE(info.has_value()) << "a pool block of its own, without a header";
    EXPECT_EQ(info->tag, kOwnerTag);
    EXPECT_EQ(info->size, 64u);
    EXPECT_EQ(info->type, c.pool_type);
    mem_free_n(&c.owner, block);
  }
}

// A plain owner's zero-byte request is rounded up to one byte, so it still receives a real block
// that must be freed.
TEST_F(VarAllocTest, ZeroBytesFromAPlainOwnerIsOneByte) {
  PVOID block = nullptr;
  ASSERT_EQ(mem_alloc_n(&kPlainOwner, 0, &block), STATUS_SUCCESS);
  EXPECT_EQ(km::control::pool_block_info(block)->size, 1u);
  mem_free_n(&kPlainOwner, block);
}

// Each owner's block is dirtied, freed and then requested again. The check that all 100 bytes read
// zero holds whether or not the same memory comes back.
TEST_F(VarAllocTest, ZeroFlagZeroesTheRequestedBytes) {
  for (VarAlloc owner : {kSizeClassOwner, kPlainOwner}) {
    owner.flags |= kVarAllocZero;
    SCOPED_TRACE(testing::Message() << "flags " << owner.flags);
    // A block that was used before comes back zeroed.
    PVOID first = nullptr;
    ASSERT_EQ(mem_alloc_n(&owner, 100, &first), STATUS_SUCCESS);
    std::memset(first, 0xEE, 100);
    mem_free_n(&owner, first);
    PVOID second = nullptr;
    ASSERT_EQ(mem_alloc_n(&owner, 100, &second), STATUS_SUCCESS);
    auto* bytes = static_cast<UCHAR*>(second);
    EXPECT_EQ(std::vector<UCHAR>(bytes, bytes + 100), std::vector<UCHAR>(100, 0));
    mem_free_n(&owner, second);
  }
}

TEST_F(VarAllocTest, RequestsAbove512MegabytesFailUnlessTheOwnerLiftsTheLimit) {
  // With the limit lifted the request reaches the pool, which is made to fail so that the test
  // does not hold half a gigabyte; without, it never gets there.
  struct Case {
    ULONG flags;
    SIZE_T size;
    uint64_t pool_attempts;
  };
  // Exactly 0x20000000 bytes passes the limit and reaches the pool once. One byte more fails
  // before any pool call unless kVarAllocNoLimit is set, and the size-class flag makes no
  // difference either way.
  const Case cases[] = {{0, 0x20000001, 0},
                        {kVarAllocSizeClasses, 0x20000001, 0},
                        {0, 0x20000000, 1},
                        {kVarAllocNoLimit, 0x20000001, 1},
                        {kVarAllocNoLimit | kVarAllocSizeClasses, 0x20000001, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags " << c.flags << ", size " << c.size);
    // Statistics are reset each round, so the failure count reflects only this case's pool
    // attempts.
    km::control::reset_pool_accounting();
    km::control::fail_allocations(kOwnerTag, true);
    const VarAlloc owner = {kVarAllocDefaultNonPaged, kOwnerTag, NormalPoolPriority, c.flags};
    PVOID block = reinterpret_cast<PVOID>(0x1234);
    EXPECT_EQ(mem_alloc_n(&owner, c.size, &block), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(block, reinterpret_cast<PVOID>(0x1234)) << "the out pointer is not written on failure";
    EXPECT_EQ(km::control::pool_stats(kOwnerTag).failures, c.pool_attempts);
    km::control::fail_allocations(kOwnerTag, false);
  }
}

// SIZE_MAX - 3 lies past the 4096-byte classes, and adding the 8-byte header would wrap it. The
// overflow check refuses it before any pool call, so neither allocations nor failures are counted.
TEST_F(VarAllocTest, ASizeWhoseHeaderWouldWrapFailsWithoutReachingThePool) {
  const VarAlloc owner = {kVarAllocDefaultNonPaged, kOwnerTag, NormalPoolPriority,
                          kVarAllocNoLimit | kVarAllocSizeClasses};
  PVOID block = nullptr;
  EXPECT_EQ(mem_alloc_n(&owner, SIZE_MAX - 3, &block), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(km::control::pool_stats(kOwnerTag).allocations + km::control::pool_stats(kOwnerTag).failures, 0u);
}

// Failing the first allocation of one tag exercises each source of blocks. tb02 serves a
// size-class owner's 200 bytes, and the owner's tag serves both 5000 bytes past the classes and a
// plain owner's request. Every path must report failure without writing the out pointer.
TEST_F(VarAllocTest, InjectedPoolFailuresReachEveryPath) {
  struct Case {
    VarAlloc owner;
    SIZE_T size;
    ULONG failing_tag;
  };
  const Case cases[] = {
      {kSizeClassOwner, 200, km::pool_tag("tb02")}, {kSizeClassOwner, 5000, kOwnerTag}, {kPlainOwner, 200, kOwnerTag}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes, flags " << c.owner.flags);
    km::control::fail_nth_allocation(c.failing_tag, 1);
    PVOID block = reinterpret_cast<PVOID>(0x1234);
    EXPECT_EQ(mem_alloc_n(&c.owner, c.size, &block), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(block, reinterpret_cast<PVOID>(0x1234));
  }
}

// ---- mem_realloc_n

TEST_F(VarAllocTest, ReallocRefusesANullPointerOrAMissingBlockOfSomeSize) {
  // A null in_out is refused. So is a null block that claims 5 bytes, which the growth path would
  // otherwise copy from.
  EXPECT_EQ(mem_realloc_n(&kSizeClassOwner, 0, 10, nullptr), STATUS_INVALID_PARAMETER);
  PVOID block = nullptr;
  EXPECT_EQ(mem_realloc_n(&kSizeClassOwner, 5, 10, &block), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(block, nullptr);
}

// Growing a null block of size 0 only allocates. Growing from 10 to 5000 bytes then moves a
// size-class owner's block from tb01 to a pool block and copies the old 10 bytes.
TEST_F(VarAllocTest, ReallocGrowsKeepingTheOldBytes) {
  for (const VarAlloc& owner : {kSizeClassOwner, kPlainOwner}) {
    PVOID block = nullptr;
    ASSERT_EQ(mem_realloc_n(&owner, 0, 10, &block), STATUS_SUCCESS) << "a null block of size 0 grows";
    ASSERT_NE(block, nullptr);
    std::memcpy(block, "0123456789", 10);
    PVOID old = block;
    ASSERT_EQ(mem_realloc_n(&owner, 10, 5000, &block), STATUS_SUCCESS);
    EXPECT_NE(block, old);
    EXPECT_EQ(std::memcmp(block, "0123456789", 10), 0);
    mem_free_n(&owner, block);
  }
  // Only the size-class round frees into tb01, namely its 10-byte block; the plain owner never
  // touches the classes.
  EXPECT_EQ(lookaside_of(registered_fixed_alloc("tb01")).TotalFrees, 1u) << "the old block went back";
}

// A new size no larger than the old one returns at once: the block is neither shrunk nor moved.
TEST_F(VarAllocTest, ReallocToASmallerOrEqualSizeKeepsTheBlock) {
  PVOID block = nullptr;
  ASSERT_EQ(mem_alloc_n(&kSizeClassOwner, 300, &block), STATUS_SUCCESS);
  PVOID old = block;
  EXPECT_EQ(mem_realloc_n(&kSizeClassOwner, 300, 300, &block), STATUS_SUCCESS);
  EXPECT_EQ(mem_realloc_n(&kSizeClassOwner, 300, 20, &block), STATUS_SUCCESS);
  EXPECT_EQ(block, old);
  mem_free_n(&kSizeClassOwner, block);
}

TEST_F(VarAllocTest, ReallocToZeroFreesTheBlockEvenOfSizeZero) {
  // mem_alloc_n hands out a real block for 0 bytes; reallocating it to 0 must not leak it.
  for (SIZE_T old_size : {SIZE_T{0}, SIZE_T{40}}) {
    SCOPED_TRACE(testing::Message() << "old size " << old_size);
    PVOID block = nullptr;
    ASSERT_EQ(mem_alloc_n(&kPlainOwner, old_size, &block), STATUS_SUCCESS);
    EXPECT_EQ(mem_realloc_n(&kPlainOwner, old_size, 0, &block), STATUS_SUCCESS);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(km::control::pool_stats(kOwnerTag).live_blocks, 0u);
  }
  PVOID none = nullptr;
  // A null block of size 0 reallocated to size 0 frees nothing and still succeeds.
  EXPECT_EQ(mem_realloc_n(&kPlainOwner, 0, 0, &none), STATUS_SUCCESS);
}

// When the new allocation fails, the old pointer is left in place and its block stays live, so the
// caller still owns it and must free it.
TEST_F(VarAllocTest, AFailedReallocLeavesTheOldBlockWithTheCaller) {
  PVOID block = nullptr;
  ASSERT_EQ(mem_alloc_n(&kPlainOwner, 8, &block), STATUS_SUCCESS);
  PVOID old = block;
  km::control::fail_nth_allocation(kOwnerTag, 1);
  EXPECT_EQ(mem_realloc_n(&kPlainOwner, 8, 64, &block), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(block, old);
  EXPECT_EQ(km::control::pool_stats(kOwnerTag).live_blocks, 1u);
  mem_free_n(&kPlainOwner, block);
}

}  // namespace
