// The allocation exports: where each block comes from, what is zeroed, failures and null blocks.
#include "common/memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "corbel/tools.h"
#include "km/control/pool.h"
#include "km/pool.h"
#include "km/status.h"
#include "testing/common/mem_test_support.h"
#include "testing/corbel/corbel_fixture.h"

namespace {

using corbel_testing::CorbelTest;
using ToolsMemoryTest = CorbelTest;

constexpr ULONG kPagedTag = km::pool_tag("tAtp");
constexpr ULONG kNonPagedTag = km::pool_tag("tAtn");

using AllocRoutine = NTSTATUS (*)(SIZE_T, PVOID*);
using FreeRoutine = VOID (*)(PVOID);

bool all_bytes(const void* block, SIZE_T size, UCHAR value) {
  const auto* bytes = static_cast<const UCHAR*>(block);
  return std::all_of(bytes, bytes + size, [&](UCHAR byte) { return byte == value; });
}

// Paged blocks are pool blocks of their own: the size classes are non-paged.
TEST_F(ToolsMemoryTest, PagedBlocksComeFromPagedPoolZeroed) {
  for (SIZE_T size : {SIZE_T{0}, SIZE_T{1}, SIZE_T{128}, SIZE_T{4096}, SIZE_T{4097}}) {
    PVOID block = nullptr;
    ASSERT_EQ(Tools_mem_alloc(size, &block), STATUS_SUCCESS) << size;
    const std::optional<km::control::PoolBlockInfo> info = km::control::pool_block_info(block);
    ASSERT_TRUE(info.has_value()) << size;
    EXPECT_EQ(info->tag, kPagedTag);
    EXPECT_EQ(info->type, PagedPool);
    EXPECT_EQ(info->size, std::max<SIZE_T>(size, 1));
    EXPECT_TRUE(all_bytes(block, size, 0)) << size;
    Tools_mem_free(block);
  }
  EXPECT_EQ(km::control::pool_stats(kPagedTag).live_blocks, 0u);
}

// Non-paged blocks up to 4096 bytes come from the size classes, larger ones from pool; both carry
// the size-class header with the owner's tag.
TEST_F(ToolsMemoryTest, NonPagedBlocksComeFromTheSizeClasses) {
  struct Case {
    SIZE_T size;
    bool from_pool;
  };
  for (Case c : {Case{0, false}, Case{128, false}, Case{129, false}, Case{4096, false}, Case{4097, true}}) {
    for (AllocRoutine alloc : {Tools_mem_alloc_n, Tools_mem_alloc_n_nozero}) {
      PVOID block = nullptr;
      ASSERT_EQ(alloc(c.size, &block), STATUS_SUCCESS) << c.size;
      EXPECT_EQ(mem_testing::size_class_header(block)->owner_tag, kNonPagedTag);
      EXPECT_EQ(km::control::pool_stats(kNonPagedTag).live_blocks, c.from_pool ? 1u : 0u) << c.size;
      Tools_mem_free_n(block);
    }
  }
  EXPECT_EQ(km::control::pool_stats(kNonPagedTag).live_blocks, 0u);
}

// A block freed and taken again from its size class keeps what it held, unless the export zeroes
// it: Tools_mem_alloc_n zeroes the size asked for, Tools_mem_alloc_n_nozero nothing.
TEST_F(ToolsMemoryTest, OnlyTheZeroingNonPagedExportClearsARecycledBlock) {
  struct Case {
    AllocRoutine alloc;
    bool zeroed;
  };
  for (SIZE_T size : {SIZE_T{100}, SIZE_T{4096}}) {
    for (Case c : {Case{Tools_mem_alloc_n, true}, Case{Tools_mem_alloc_n_nozero, false}}) {
      PVOID used = nullptr;
      ASSERT_EQ(Tools_mem_alloc_n_nozero(size, &used), STATUS_SUCCESS);
      std::memset(used, 0xAB, size);
      Tools_mem_free_n(used);

      PVOID block = nullptr;
      ASSERT_EQ(c.alloc(size, &block), STATUS_SUCCESS);
      ASSERT_EQ(block, used) << "the class hands out the block just returned";
      EXPECT_TRUE(all_bytes(block, size, c.zeroed ? 0 : 0xAB)) << size << (c.zeroed ? " zeroed" : " not zeroed");
      Tools_mem_free_n(block);
    }
  }
}

TEST_F(ToolsMemoryTest, FailuresAreReturnedAndLeaveTheOutPointerAlone) {
  struct Case {
    AllocRoutine alloc;
    SIZE_T size;
    ULONG failing_tag;  // 0: the size is refused before any allocation
  };
  const Case cases[] = {
      {Tools_mem_alloc, 16, kPagedTag},
      {Tools_mem_alloc_n, 16, km::pool_tag("tb01")},
      {Tools_mem_alloc_n_nozero, 16, km::pool_tag("tb01")},
      {Tools_mem_alloc_n, 5000, kNonPagedTag},
      {Tools_mem_alloc, kVarAllocLimit + 1, 0},
      {Tools_mem_alloc_n, kVarAllocLimit + 1, 0},
      {Tools_mem_alloc_n_nozero, kVarAllocLimit + 1, 0},
  };
  for (const Case& c : cases) {
    if (c.failing_tag != 0) km::control::fail_allocations(c.failing_tag, true);
    PVOID block = &block;
    EXPECT_EQ(c.alloc(c.size, &block), STATUS_INSUFFICIENT_RESOURCES) << c.size;
    EXPECT_EQ(block, &block);
    km::control::reset_pool_failures();
  }
}

TEST_F(ToolsMemoryTest, ANullOutPointerIsRefused) {
  for (AllocRoutine alloc : {Tools_mem_alloc, Tools_mem_alloc_n, Tools_mem_alloc_n_nozero}) {
    EXPECT_EQ(alloc(16, nullptr), STATUS_INVALID_PARAMETER);
  }
}

TEST_F(ToolsMemoryTest, FreeingNullDoesNothing) {
  const auto before = km::control::pool_stats();
  for (FreeRoutine release : {Tools_mem_free, Tools_mem_free_n}) release(nullptr);
  EXPECT_EQ(km::control::pool_stats(), before);
}

}  // namespace
