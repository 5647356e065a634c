// NDIS's memory blocks: under the caller's tag in the pool's accounting and failure injection.
#include <gtest/gtest.h>

#include <cstdint>

#include "km/control/pool.h"
#include "km/pool.h"
#include "ndis/ndis.h"
#include "testing/kernel/kernel_fixture.h"

namespace {

using NdisMemoryTest = testing_support::KernelTest;

constexpr ULONG kMemoryTag = km::pool_tag("tWNm");

struct MemoryCase {
  const char* name;
  UINT length;
  void (*inject)();  // a failure to put in place before the allocation, or null
  bool allocated;
};

// Zero bytes fails with no block; fail_nth_allocation with 1 fails this very allocation, while
// with 2 it fails only the one after, so this one succeeds.
const MemoryCase kMemoryCases[] = {
    {"one byte", 1, nullptr, true},
    {"a frame", 1514, nullptr, true},
    {"a large block", 1u << 20, nullptr, true},
    {"no bytes", 0, nullptr, false},
    {"the tag failing", 64, [] { km::control::fail_allocations(kMemoryTag, true); }, false},
    {"this allocation failing", 64, [] { km::control::fail_nth_allocation(kMemoryTag, 1); }, false},
    {"the next allocation failing", 64, [] { km::control::fail_nth_allocation(kMemoryTag, 2); }, true},
    {"every tag failing", 64, [] { km::control::fail_all_allocations(true); }, false},
};

TEST_F(NdisMemoryTest, ABlockIsCountedUnderItsTagAndFailsAsThePoolIsTold) {
  for (const MemoryCase& c : kMemoryCases) {
    SCOPED_TRACE(c.name);
    const km::control::TagStats before = km::control::pool_stats(kMemoryTag);
    if (c.inject != nullptr) c.inject();
    // Seeded non-null, so the failing cases show the routine writes nullptr rather than leaving
    // the pointer alone.
    PVOID memory = reinterpret_cast<PVOID>(uintptr_t{1});
    const NDIS_STATUS status = NdisAllocateMemoryWithTag(&memory, c.length, kMemoryTag);
    // Cleared before the stats are read and before the next case, so a pending injection such as
    // the second-allocation failure does not carry over.
    km::control::reset_pool_failures();
    km::control::fail_all_allocations(false);
    const km::control::TagStats after = km::control::pool_stats(kMemoryTag);
    if (!c.allocated) {
      EXPECT_EQ(status, NDIS_STATUS_FAILURE);
      EXPECT_EQ(memory, nullptr);
      // A failed or zero-length call adds no block under the tag.
      EXPECT_EQ(after.live_blocks, before.live_blocks);
      continue;
    }
    ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(after.live_blocks, before.live_blocks + 1);
    // Counted at exactly the length asked, for example 1514 more live bytes for the frame case.
    EXPECT_EQ(after.live_bytes, before.live_bytes + c.length);
    const auto info = km::control::pool_block_info(memory);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->tag, kMemoryTag);
    EXPECT_EQ(info->type, NonPagedPoolNx);
    static_cast<UCHAR*>(memory)[c.length - 1] = 0xA5;  // every byte is the caller's
    // The free ignores the length and flags passed; afterwards the stats show one more free and
    // the live count back where it began.
    NdisFreeMemory(memory, c.length, 0);
    EXPECT_EQ(km::control::pool_stats(kMemoryTag).live_blocks, before.live_blocks);
    EXPECT_EQ(km::control::pool_stats(kMemoryTag).frees, before.frees + 1);
  }
}

}  // namespace
