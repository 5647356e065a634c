/*
 * Exercises the work-item allocators without a thread pool. The fixture brings up the "tbtw" fixed
 * allocator, each test allocates items and releases them with obj_release, and the global seen
 * records what the clean-up routine received. The checks cover a new item's fields and reference
 * count, the bytes counted under the tag for both forms, one clean-up call per item, parameter
 * checks, and failed allocations.
 */
#include <cstring>

#include "common/thread_pool.h"
#include "km/control/pool.h"
#include "km/status.h"
#include "testing/common/mem_test_support.h"

namespace {

constexpr ULONG kWorkItemTag = km::pool_tag("tbtw");

// Global because the clean-up routine receives only its context; SetUp resets it for each test.
struct Seen {
  int cleanups = 0;
  PVOID cleanup_context = nullptr;
};
Seen seen;

VOID work(PVOID) {}
VOID clean_up(PVOID context) {
  ++seen.cleanups;
  seen.cleanup_context = context;
}

// The memory module and the "tbtw" allocator; items are made and released without a pool.
class WorkItemTest : public mem_testing::MemUtilsTest {
 protected:
  void SetUp() override {
    MemUtilsTest::SetUp();
    if (HasFatalFailure()) return;
    seen = {};
    blocks_ = mem_testing::registered_fixed_alloc("tbtw");
    ASSERT_NE(blocks_, nullptr);
    // Nothing else initializes the allocator in these tests, so the fixture does it and TearDown
    // undoes it.
    ASSERT_EQ(FixedAllocInitialize(blocks_), STATUS_SUCCESS);
  }
  void TearDown() override {
    if (blocks_ != nullptr) FixedAllocCleanup(blocks_);
    MemUtilsTest::TearDown();
  }

 private:
  FixedAlloc* blocks_ = nullptr;
};

TEST_F(WorkItemTest, ANewItemMayRunAnywhereAndIsNeitherQueuedNorRunning) {
  int context = 0;
  ThreadPoolWorkItem* item = nullptr;
  ASSERT_EQ(AllocateThreadPoolWorkItem(work, &context, clean_up, 42, &item), STATUS_SUCCESS);
  EXPECT_EQ(item->context, &context);
  EXPECT_EQ(item->key, 42u);
  EXPECT_EQ(item->work_routine, work);
  EXPECT_EQ(item->cleanup_routine, clean_up);
  EXPECT_EQ(item->affinity, kAnyProcessor);
  EXPECT_EQ(item->queue_link.Flink, nullptr);
  EXPECT_TRUE(IsThreadPoolWorkItemCompleted(item));
  // One reference from creation, so the single obj_release below is the last and runs the
  // destructor.
  EXPECT_EQ(obj_header(item)->count, 1);
  // The fixed form takes one block of header and fields under the tag.
  EXPECT_EQ(km::control::pool_stats(kWorkItemTag).live_bytes, sizeof(ObjHeader) + sizeof(ThreadPoolWorkItem));

  obj_release(item);
  EXPECT_EQ(seen.cleanups, 1);
  EXPECT_EQ(seen.cleanup_context, &context);
}

TEST_F(WorkItemTest, AnItemWithoutCleanUpIsSimplyFreed) {
  ThreadPoolWorkItem* item = nullptr;
  ASSERT_EQ(AllocateThreadPoolWorkItem(work, nullptr, nullptr, 0, &item), STATUS_SUCCESS);
  obj_release(item);
  EXPECT_EQ(seen.cleanups, 0);
}

TEST_F(WorkItemTest, TheContextFormCarriesItsBlockRightAfterTheFields) {
  constexpr SIZE_T kContextSize = 24;
  ThreadPoolWorkItem* item = nullptr;
  ASSERT_EQ(AllocateThreadPoolWorkItemWithContext(work, clean_up, 5, kContextSize, &item), STATUS_SUCCESS);
  // The context form's context is the caller's block just past the fields, kContextSize bytes
  // long.
  EXPECT_EQ(item->context, item + 1);
  EXPECT_EQ(item->key, 5u);
  EXPECT_EQ(item->affinity, kAnyProcessor);
  EXPECT_TRUE(IsThreadPoolWorkItemCompleted(item));
  std::memset(item->context, 0x5A, kContextSize);  // the caller's to fill, all of it
  auto stats = km::control::pool_stats(kWorkItemTag);
  EXPECT_EQ(stats.live_blocks, 1u);
  EXPECT_EQ(stats.live_bytes, sizeof(ObjHeader) + sizeof(ThreadPoolWorkItem) + kContextSize);

  PVOID context = item->context;
  obj_release(item);
  EXPECT_EQ(seen.cleanups, 1);
  EXPECT_EQ(seen.cleanup_context, context) << "the block is still there while the clean-up runs";
}

TEST_F(WorkItemTest, AllocationNeedsAWorkRoutineAndAnOutPointer) {
  ThreadPoolWorkItem* item = nullptr;
  EXPECT_EQ(AllocateThreadPoolWorkItem(nullptr, nullptr, clean_up, 0, &item), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(AllocateThreadPoolWorkItem(work, nullptr, clean_up, 0, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(AllocateThreadPoolWorkItemWithContext(nullptr, clean_up, 0, 8, &item), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(AllocateThreadPoolWorkItemWithContext(work, clean_up, 0, 8, nullptr), STATUS_INVALID_PARAMETER);
  // Validation fails before any allocation, so the out pointer is never written.
  EXPECT_EQ(item, nullptr);
}

TEST_F(WorkItemTest, AnItemThatCannotBeAllocatedLeavesTheOutPointerAlone) {
  auto* untouched = reinterpret_cast<ThreadPoolWorkItem*>(0x1234);
  ThreadPoolWorkItem* item = untouched;
  // Every allocation fails, so both allocators return the failure before touching item; the reset
  // lets later tests allocate again.
  km::control::fail_all_allocations(true);
  EXPECT_EQ(AllocateThreadPoolWorkItem(work, nullptr, clean_up, 0, &item), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(AllocateThreadPoolWorkItemWithContext(work, clean_up, 0, 8, &item), STATUS_INSUFFICIENT_RESOURCES);
  km::control::reset_pool_failures();
  EXPECT_EQ(item, untouched);
  EXPECT_EQ(seen.cleanups, 0);
}

}  // namespace
