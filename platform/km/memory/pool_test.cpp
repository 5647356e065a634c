// The pool: tags as they show in a dump, per-tag accounting, alignment, a thread's reuse of its
// freed small blocks, failure injection, and the faults that stop the process (wrong tag, double
// free, foreign pointers, pool touched at too high an IRQL, writes outside a block).
#include "km/pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <thread>
#include <vector>

#include "address_sanitizer.h"
#include "km/control/pool.h"
#include "km/irql.h"

namespace km::control {
// Google Test finds PrintTo in the namespace of TagStats, so a failed comparison prints the tag as
// text and the five counts in the same order the TagStats literals below use: live blocks, live
// bytes, allocations, frees, failures.
void PrintTo(const TagStats& s, std::ostream* os) {
  *os << "{'" << km::tag_text(s.tag) << "' live " << s.live_blocks << " blocks/" << s.live_bytes << " bytes, "
      << s.allocations << " allocations, " << s.frees << " frees, " << s.failures << " failures}";
}
}  // namespace km::control

namespace {

using km::pool_tag;
using km::control::TagStats;

// Comes from the KM_ADDRESS_SANITIZER macro. The sanitizer-only death tests skip themselves when
// it is false, and the per-thread cache test skips itself when it is true.
constexpr bool kAddressSanitizer = KM_ADDRESS_SANITIZER != 0;

// Whether the pool keeps each thread's freed small blocks for its next allocations: not under
// AddressSanitizer.
constexpr bool kBlocksCachedPerThread = !kAddressSanitizer;

// Each test counts from zero, also when a test runs again in the same process (--gtest_repeat).
class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    km::control::reset_pool_failures();
    km::control::reset_pool_accounting();
  }
  // Clears switched and pending failures so that a failure one test turns on cannot make a later
  // test's allocations return null.
  void TearDown() override { km::control::reset_pool_failures(); }
};

class PoolDeathTest : public PoolTest {
 protected:
  void SetUp() override {
    // The threadsafe style re-executes the test binary and replays the test up to the death
    // statement instead of forking the current process. Whatever that statement does, such as a
    // free or a raised IRQL, stays in the child, so the parent can still clean up after
    // EXPECT_DEATH.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    PoolTest::SetUp();
  }
};

TEST(PoolTagTest, TagsReadAsTheyShowInAPoolDump) {
  // pool_tag is usable in a constant expression, and the first character goes in the lowest byte.
  // On this little-endian layout the bytes in memory therefore read in writing order, which the
  // memcmp at the end checks.
  static_assert(pool_tag("Tb01") == 0x31306254, "first character in the lowest byte");
  struct Case {
    ULONG tag;
    const char* text;
    const char* why;
  };
  const Case cases[] = {
      {pool_tag("Tb01"), "Tb01", "letters and digits round-trip"},
      {pool_tag("Ob  "), "Ob  ", "trailing spaces are part of the tag"},
      {0x656E6F4E, "None", "the tag ExAllocatePool gives"},
      {0x00000041, "A\\x00\\x00\\x00", "unprintable bytes are escaped, not dropped"},
      {0xFF7F0A41, "A\\x0A\\x7F\\xFF", "control characters and bytes above ASCII"},
  };
  // tag_text prints the lowest byte first and turns any byte outside printable ASCII into a \xNN
  // escape. Every tag therefore keeps four positions in its text, as the last two cases show.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(km::tag_text(c.tag), c.text);
  }
  const ULONG tag = pool_tag("abcd");
  EXPECT_EQ(std::memcmp(&tag, "abcd", 4), 0) << "the bytes in memory are the characters as written";
}

TEST_F(PoolTest, AccountingFollowsEachTagThroughAllocationsAndFrees) {
  const ULONG first = pool_tag("Ac01");
  const ULONG second = pool_tag("Ac02");
  const ULONG third = pool_tag("Ac03");
  // The four blocks come from different pool types and both allocation routines, but they are
  // counted per tag. The two 'Ac01' blocks add up to 2 live blocks of 10 + 20 = 30 bytes.
  void* a10 = ExAllocatePoolWithTag(NonPagedPool, 10, first);
  void* a20 = ExAllocatePoolWithTag(PagedPool, 20, first);
  // A zero-byte request still makes one live block and one allocation, with 0 live bytes.
  void* b0 = ExAllocatePoolWithTagPriority(NonPagedPoolNx, 0, second, HighPoolPriority);
  // live_bytes counts the 100 bytes asked for, not the cache-aligned block around them.
  void* c100 = ExAllocatePoolWithTag(NonPagedPoolCacheAligned, 100, third);
  for (void* p : {a10, a20, b0, c100}) ASSERT_NE(p, nullptr);

  EXPECT_EQ(km::control::pool_stats(first), (TagStats{first, 2, 30, 2, 0, 0}));
  EXPECT_EQ(km::control::pool_stats(second), (TagStats{second, 1, 0, 1, 0, 0}));
  EXPECT_EQ(km::control::pool_stats(third), (TagStats{third, 1, 100, 1, 0, 0}));

  // A free lowers live blocks and bytes and raises only frees. After a20 goes, 'Ac01' reads 1
  // block, 10 bytes, 2 allocations, 1 free, while 'Ac02' is untouched.
  ExFreePoolWithTag(a20, first);
  ExFreePoolWithTag(c100, third);
  EXPECT_EQ(km::control::pool_stats(first), (TagStats{first, 1, 10, 2, 1, 0}));
  EXPECT_EQ(km::control::pool_stats(second), (TagStats{second, 1, 0, 1, 0, 0}));
  EXPECT_EQ(km::control::pool_stats(third), (TagStats{third, 0, 0, 1, 1, 0}));

  ExFreePoolWithTag(a10, first);
  ExFreePoolWithTag(b0, second);
  EXPECT_EQ(km::control::pool_stats(first), (TagStats{first, 0, 0, 2, 2, 0}));
  EXPECT_EQ(km::control::pool_stats(second), (TagStats{second, 0, 0, 1, 1, 0}));

  // The no-argument pool_stats lists tags, and each tag's entry must equal its single-tag reading.
  // This includes 'Ac03', whose only block is freed, so a tag stays listed once it has been used.
  const std::vector<TagStats> all = km::control::pool_stats();
  for (ULONG tag : {first, second, third}) {
    EXPECT_THAT(all, ::testing::Contains(km::control::pool_stats(tag)));
  }
  EXPECT_EQ(km::control::pool_stats(pool_tag("Ac99")), (TagStats{pool_tag("Ac99"), 0, 0, 0, 0, 0}))
      << "a tag never used reads as all zero";
}

TEST_F(PoolTest, ZeroByteAllocationsGiveDistinctLiveBlocks) {
  const ULONG tag = pool_tag("Zr01");
  void* first = ExAllocatePoolWithTag(NonPagedPool, 0, tag);
  void* second = ExAllocatePoolWithTag(NonPagedPool, 0, tag);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Two zero-byte requests must still give two different non-null addresses, each a live block of
  // 0 bytes.
  EXPECT_NE(first, second);
  EXPECT_EQ(km::control::pool_stats(tag), (TagStats{tag, 2, 0, 2, 0, 0}));
  ExFreePoolWithTag(first, tag);
  ExFreePoolWithTag(second, tag);
}

TEST_F(PoolTest, BlocksAreAlignedForTheirPoolType) {
  struct Case {
    POOL_TYPE type;
    uintptr_t alignment;
  };
  // Plain types align to 16 bytes. Every cache-aligned type, whether paged, nonpaged, Nx or
  // session, aligns to 64.
  const Case cases[] = {
      {NonPagedPool, 16},
      {PagedPool, 16},
      {NonPagedPoolNx, 16},
      {NonPagedPoolSession, 16},
      {NonPagedPoolCacheAligned, 64},
      {PagedPoolCacheAligned, 64},
      {NonPagedPoolNxCacheAligned, 64},
      {PagedPoolCacheAlignedSession, 64},
  };
  const ULONG tag = pool_tag("Al01");
  for (const Case& c : cases) {
    // The sizes cover zero, one byte, an odd size just past 16, and 4096. The memset then writes
    // every requested byte, which under AddressSanitizer also shows that the whole size is
    // addressable; for 0 it writes nothing.
    for (SIZE_T size : {0, 1, 17, 100, 4096}) {
      SCOPED_TRACE(::testing::Message() << "type " << c.type << ", " << size << " bytes");
      void* p = ExAllocatePoolWithTag(c.type, size, tag);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.alignment, 0u);
      // pool_block_info reads back the tag, the exact requested size and the pool type recorded
      // for the block that starts at p.
      const auto info = km::control::pool_block_info(p);
      ASSERT_TRUE(info.has_value());
      EXPECT_EQ(info->tag, tag);
      EXPECT_EQ(info->size, size);
      EXPECT_EQ(info->type, c.type);
      std::memset(p, 0xA5, size);
      ExFreePoolWithTag(p, tag);
    }
  }
}

// A small block a thread frees is what that thread's next allocation of the same 64-byte class of
// heap block gets (header included), whatever its tag, size or pool type, and the block then
// describes and counts as the new allocation. The sanitizer's builds keep no such cache.
TEST_F(PoolTest, AFreedSmallBlockComesBackToItsThreadForItsSizeClass) {
  if (!kBlocksCachedPerThread) GTEST_SKIP() << "AddressSanitizer builds keep no cache of freed blocks";
  struct Case {
    SIZE_T freed_size;
    POOL_TYPE type;
    SIZE_T size;
    bool same_block;
    const char* why;
  };
  // A 100-byte block falls in the class of 129 to 192 bytes with its header. Since 160 and 97 land
  // in that class, the header is 32 bytes (160 + 32 = 192, 97 + 32 = 129). By the same count, 161
  // (193) and 96 (128) fall into the neighbouring classes.
  const Case cases[] = {
      {100, NonPagedPool, 100, true, "the same request"},
      {100, NonPagedPool, 160, true, "another size of the class (129 to 192 bytes with the header)"},
      {160, PagedPool, 97, true, "the class's smallest size, of another pool type"},
      {100, NonPagedPool, 161, false, "the next class"},
      {100, NonPagedPool, 96, false, "the class before"},
      {100, NonPagedPoolCacheAligned, 100, false, "cache-aligned blocks have a header space of their own"},
  };
  const ULONG freed_tag = pool_tag("Tc01");
  const ULONG tag = pool_tag("Tc02");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The freed block is always a NonPagedPool block under freed_tag; only the request that
    // follows varies from case to case.
    void* freed = ExAllocatePoolWithTag(NonPagedPool, c.freed_size, freed_tag);
    ASSERT_NE(freed, nullptr);
    ExFreePoolWithTag(freed, freed_tag);
    void* p = ExAllocatePoolWithTag(c.type, c.size, tag);
    ASSERT_NE(p, nullptr);
    // Reuse is judged by address alone. The checks after it hold either way, because a reused
    // block must describe the new tag, size and type.
    EXPECT_EQ(p == freed, c.same_block);
    const auto info = km::control::pool_block_info(p);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->tag, tag);
    EXPECT_EQ(info->size, c.size);
    EXPECT_EQ(info->type, c.type);
    // The new tag's live bytes equal the requested size, not the freed block's size, so a reused
    // block is counted afresh as the new allocation.
    EXPECT_EQ(km::control::pool_stats(tag).live_bytes, c.size);
    std::memset(p, 0xA5, c.size);
    ExFreePoolWithTag(p, tag);
  }
  // Each of the six cases makes one allocation and one free of freed_tag, whether or not the block
  // was reused. That gives 6 and 6, with nothing live.
  EXPECT_EQ(km::control::pool_stats(freed_tag), (TagStats{freed_tag, 0, 0, 6, 6, 0}));
}

TEST_F(PoolTest, UntaggedRoutinesUseNoneAndSkipTheTagCheck) {
  void* untagged = ExAllocatePool(NonPagedPool, 8);
  ASSERT_NE(untagged, nullptr);
  EXPECT_EQ(km::control::pool_block_info(untagged)->tag, pool_tag("None"));
  ExFreePool(untagged);

  const ULONG tag = pool_tag("Un01");
  void* tagged = ExAllocatePoolWithTag(NonPagedPool, 8, tag);
  void* tagged_too = ExAllocatePoolWithTag(NonPagedPool, 8, tag);
  // ExFreePool, and ExFreePoolWithTag given tag 0, free a block without comparing tags. Each still
  // counts as a free under the block's own tag, giving 2 allocations and 2 frees.
  ExFreePool(tagged);
  ExFreePoolWithTag(tagged_too, 0);
  EXPECT_EQ(km::control::pool_stats(tag), (TagStats{tag, 0, 0, 2, 2, 0}));
}

TEST_F(PoolTest, TheNthAllocationOfATagFailsOnce) {
  struct Case {
    ULONG tag;
    uint64_t n;
    std::vector<bool> succeeds;
    const char* why;
  };
  const Case cases[] = {
      {pool_tag("Nf01"), 1, {false, true, true, true}, "the very next one"},
      {pool_tag("Nf03"), 3, {true, true, false, true}, "counted from 1; only that one fails"},
      {pool_tag("Nf00"), 0, {true, true, true, true}, "0 asks for nothing"},
  };
  const ULONG bystander = pool_tag("Nfby");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The tag's allocations are counted from this call on, starting at 1, and only the n-th one
    // fails.
    km::control::fail_nth_allocation(c.tag, c.n);
    uint64_t successes = 0;
    for (size_t i = 0; i < c.succeeds.size(); ++i) {
      // An allocation under another tag runs before each counted one, so a count shared across
      // tags would make the wrong step fail.
      void* other = ExAllocatePoolWithTag(NonPagedPool, 4, bystander);
      EXPECT_NE(other, nullptr) << "another tag is not affected";
      ExFreePoolWithTag(other, bystander);
      void* p = ExAllocatePoolWithTag(NonPagedPool, 4, c.tag);
      EXPECT_EQ(p != nullptr, c.succeeds[i]) << "allocation " << i + 1;
      if (p != nullptr) {
        ++successes;
        ExFreePoolWithTag(p, c.tag);
      }
    }
    // Each attempt either succeeds and is freed at once, or fails. For 'Nf03' the stats read 3
    // allocations, 3 frees and 1 failure, because allocations count only successes.
    const uint64_t failures = c.succeeds.size() - successes;
    EXPECT_EQ(km::control::pool_stats(c.tag), (TagStats{c.tag, 0, 0, successes, successes, failures}));
  }
}

TEST_F(PoolTest, APendingNthFailureCanBeCancelled) {
  const ULONG tag = pool_tag("Nfcx");
  km::control::fail_nth_allocation(tag, 2);
  void* first = ExAllocatePoolWithTag(NonPagedPool, 4, tag);
  // Setting n to 0 replaces the pending failure, so the next allocation succeeds even though it
  // would have been the second.
  km::control::fail_nth_allocation(tag, 0);
  void* second = ExAllocatePoolWithTag(NonPagedPool, 4, tag);
  EXPECT_NE(first, nullptr);
  EXPECT_NE(second, nullptr);
  ExFreePoolWithTag(first, tag);
  ExFreePoolWithTag(second, tag);
}

TEST_F(PoolTest, AttemptsThatFailAnywayStillCountTowardsTheNth) {
  const ULONG tag = pool_tag("Nfev");
  km::control::fail_nth_allocation(tag, 2);
  km::control::fail_allocations(tag, true);
  // With both injections on, the first attempt fails from the switch. The second fails from the
  // switch and is also the n-th, which uses the n-th up. Once the switch is off the third
  // succeeds, and failures read 2, one per attempt rather than one per cause.
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 4, tag), nullptr);
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 4, tag), nullptr);
  km::control::fail_allocations(tag, false);
  void* third = ExAllocatePoolWithTag(NonPagedPool, 4, tag);
  EXPECT_NE(third, nullptr) << "the second attempt was the n-th";
  ExFreePoolWithTag(third, tag);
  EXPECT_EQ(km::control::pool_stats(tag).failures, 2u);
}

TEST_F(PoolTest, SwitchedFailuresLastUntilClearedAndTouchOnlyTheirTags) {
  const ULONG target = pool_tag("Sw01");
  const ULONG bystander = pool_tag("Sw02");
  struct Case {
    const char* name;
    void (*switch_on)(ULONG target);
    void (*switch_off)(ULONG target);
    bool bystander_fails;
  };
  const Case cases[] = {
      {"one tag", [](ULONG t) { km::control::fail_allocations(t, true); },
       [](ULONG t) { km::control::fail_allocations(t, false); }, false},
      {"every tag", [](ULONG) { km::control::fail_all_allocations(true); },
       [](ULONG) { km::control::fail_all_allocations(false); }, true},
      {"one tag, reset", [](ULONG t) { km::control::fail_allocations(t, true); },
       [](ULONG) { km::control::reset_pool_failures(); }, false},
      {"every tag, reset", [](ULONG) { km::control::fail_all_allocations(true); },
       [](ULONG) { km::control::reset_pool_failures(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.switch_on(target);
    // Three failures in a row show that a switch is not used up by a single failure.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ExAllocatePoolWithTag(PagedPool, 4, target), nullptr);
    void* other = ExAllocatePoolWithTag(PagedPool, 4, bystander);
    // fail_all_allocations also fails the bystander, whose failure counts under its own tag, not
    // the target's.
    EXPECT_EQ(other == nullptr, c.bystander_fails);
    if (other != nullptr) ExFreePoolWithTag(other, bystander);
    // reset_pool_failures turns a switch off just as the matching false call does.
    c.switch_off(target);
    void* p = ExAllocatePoolWithTag(PagedPool, 4, target);
    EXPECT_NE(p, nullptr);
    ExFreePoolWithTag(p, target);
  }
  // Four cases of three failed target allocations make 12. The allocation after each switch-off
  // succeeds and adds no failure.
  EXPECT_EQ(km::control::pool_stats(target).failures, 12u);
}

TEST_F(PoolTest, RequestsBeyondAnyMachineFailWithNull) {
  const ULONG tag = pool_tag("Big1");
  // The sizes are SIZE_MAX, 16 below it, and one just past 4 GiB. Each must return null rather
  // than a block.
  for (SIZE_T size : {SIZE_MAX, SIZE_MAX - 16, (SIZE_T{1} << 32) + 1}) {
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, size, tag), nullptr) << size;
  }
  // A refused request counts only as a failure, with no allocation and nothing live.
  EXPECT_EQ(km::control::pool_stats(tag), (TagStats{tag, 0, 0, 0, 0, 3}));
}

TEST_F(PoolTest, BlockInfoAnswersOnlyForTheStartOfALiveBlock) {
  const ULONG tag = pool_tag("Bi01");
  auto* live = static_cast<char*>(ExAllocatePoolWithTag(NonPagedPool, 32, tag));
  // This block is freed before the checks, so its address is one the pool has used but no longer
  // holds live.
  void* freed = ExAllocatePoolWithTag(NonPagedPool, 32, tag);
  ExFreePoolWithTag(freed, tag);
  void* heap = std::malloc(32);
  int on_stack = 0;

  EXPECT_TRUE(km::control::pool_block_info(live).has_value());
  // Only a block's start answers. A point 16 bytes in, aligned like a block start, must still not
  // be taken for one.
  EXPECT_FALSE(km::control::pool_block_info(live + 16).has_value()) << "inside a block";
  EXPECT_FALSE(km::control::pool_block_info(live + 1).has_value()) << "inside a block, unaligned";
  EXPECT_FALSE(km::control::pool_block_info(freed).has_value()) << "freed";
  EXPECT_FALSE(km::control::pool_block_info(heap).has_value()) << "C heap, not pool";
  EXPECT_FALSE(km::control::pool_block_info(&on_stack).has_value()) << "stack";
  EXPECT_FALSE(km::control::pool_block_info(nullptr).has_value());
  // These addresses came from no allocation at all: one far up and one low. Each must give no
  // answer, and the process must keep running.
  EXPECT_FALSE(km::control::pool_block_info(reinterpret_cast<void*>(uintptr_t{1} << 52)).has_value())
      << "beyond any user address";
  EXPECT_FALSE(km::control::pool_block_info(reinterpret_cast<void*>(uintptr_t{0x10000})).has_value())
      << "an address no heap block has been near";

  std::free(heap);
  ExFreePoolWithTag(live, tag);
}

TEST_F(PoolTest, LeaksAreListedByTagInTextOrder) {
  const ULONG later = pool_tag("Lk02");
  const ULONG earlier = pool_tag("Lk01");
  void* one = ExAllocatePoolWithTag(NonPagedPool, 0, later);
  void* two = ExAllocatePoolWithTag(NonPagedPool, 16, earlier);
  void* three = ExAllocatePoolWithTag(PagedPool, 32, earlier);

  // Tags are listed in text order, so 'Lk01' comes first although 'Lk02' was allocated earlier.
  // 'Lk01' totals 16 + 32 = 48 bytes over two pool types, and a count of one reads "block".
  EXPECT_THAT(km::control::describe_pool_leaks(),
              ::testing::HasSubstr("'Lk01': 2 blocks, 48 bytes\n'Lk02': 1 block, 0 bytes\n"));
  // IsSupersetOf lets other live tags appear in the list beside these two.
  EXPECT_THAT(km::control::pool_leaks(),
              ::testing::IsSupersetOf({km::control::pool_stats(earlier), km::control::pool_stats(later)}));

  for (void* p : {one, two, three}) ExFreePool(p);
  // Once all three blocks are freed, neither tag shows in the description.
  EXPECT_THAT(km::control::describe_pool_leaks(), ::testing::Not(::testing::HasSubstr("'Lk0")));
}

TEST_F(PoolTest, ResettingTheAccountingKeepsWhatIsStillLive) {
  const ULONG tag = pool_tag("Rs01");
  // The third allocation is set to fail, which gives the failures counter something for the reset
  // to clear.
  km::control::fail_nth_allocation(tag, 3);
  void* kept = ExAllocatePoolWithTag(NonPagedPool, 24, tag);
  void* freed = ExAllocatePoolWithTag(NonPagedPool, 8, tag);
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 8, tag), nullptr);
  ExFreePoolWithTag(freed, tag);
  EXPECT_EQ(km::control::pool_stats(tag), (TagStats{tag, 1, 24, 2, 1, 1}));

  // The reset zeroes allocations, frees and failures but keeps the 24-byte block counted as live.
  km::control::reset_pool_accounting();
  EXPECT_EQ(km::control::pool_stats(tag), (TagStats{tag, 1, 24, 0, 0, 0}));

  ExFreePoolWithTag(kept, tag);
  // Freeing the kept block after the reset counts 1 free against 0 allocations, so frees can
  // exceed allocations after a reset.
  EXPECT_EQ(km::control::pool_stats(tag), (TagStats{tag, 0, 0, 0, 1, 0}));
}

TEST_F(PoolTest, ConcurrentAllocationsAndFreesBalance) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  const ULONG shared = pool_tag("Cc00");
  const ULONG own[kThreads] = {pool_tag("Cc01"), pool_tag("Cc02"), pool_tag("Cc03"), pool_tag("Cc04")};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Every thread hits the shared tag at once and also has a tag of its own, so both
        // contended and uncontended counts are checked.
        void* a = ExAllocatePoolWithTag(NonPagedPool, 8, shared);
        void* b = ExAllocatePoolWithTag(PagedPool, 16, own[t]);
        ExFreePoolWithTag(a, shared);
        ExFreePoolWithTag(b, own[t]);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // 4 threads x 2000 rounds make 8000 allocations and frees for the shared tag, and 2000 for each
  // thread's own tag.
  EXPECT_EQ(km::control::pool_stats(shared), (TagStats{shared, 0, 0, kThreads * kRounds, kThreads * kRounds, 0}));
  for (ULONG tag : own) EXPECT_EQ(km::control::pool_stats(tag), (TagStats{tag, 0, 0, kRounds, kRounds, 0}));
}

// Each thread counts its own allocations and frees: what a thread counted stays after it ends, and
// a block freed by another thread than the one that allocated it balances all the same.
TEST_F(PoolTest, CountsOutliveTheirThreadsAndBalanceAcrossThem) {
  const ULONG tag = pool_tag("Xt01");
  std::vector<void*> blocks;
  std::thread([&] {
    for (int i = 0; i < 3; ++i) blocks.push_back(ExAllocatePoolWithTag(NonPagedPool, 40, tag));
  }).join();
  // The three 40-byte blocks, 120 bytes in all, stay counted after the thread that made them has
  // been joined.
  EXPECT_EQ(km::control::pool_stats(tag), (TagStats{tag, 3, 120, 3, 0, 0})) << "the allocating thread has ended";

  ExFreePoolWithTag(blocks[0], tag);
  EXPECT_EQ(km::control::pool_stats(tag), (TagStats{tag, 2, 80, 3, 1, 0})) << "freed by a thread alive";
  // The reset makes the next free, done by a thread that then ends, show as 1 free against 0
  // allocations.
  km::control::reset_pool_accounting();
  std::thread([&] { ExFreePoolWithTag(blocks[1], tag); }).join();
  EXPECT_EQ(km::control::pool_stats(tag), (TagStats{tag, 1, 40, 0, 1, 0})) << "freed by a thread ended since";
  ExFreePoolWithTag(blocks[2], tag);
  EXPECT_EQ(km::control::pool_stats(tag), (TagStats{tag, 0, 0, 0, 2, 0}));
}

// Blocks allocated on some threads and freed on others while the counts are read: a reading never
// shows more frees than allocations, and once every thread is joined the counts are exact.
TEST_F(PoolTest, ConcurrentFreesOfOtherThreadsBlocksBalance) {
  constexpr int kThreads = 4;
  constexpr int kBlocks = 500;
  const ULONG tag = pool_tag("Xt02");
  // Only thread t fills made[t], so the vectors need no lock. All allocation ends at the join,
  // before any free starts.
  std::vector<std::vector<void*>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kBlocks; ++i) made[t].push_back(ExAllocatePoolWithTag(NonPagedPool, 8, tag));
    });
  }
  for (std::thread& thread : threads) thread.join();
  threads.clear();
  // Counts the freeing threads still running; the reading loop polls the stats until it reaches 0.
  std::atomic<int> running{kThreads};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Thread t frees the blocks thread t + 1 made, with 3 wrapping to 0, so every block is freed
      // by a thread other than the one that made it.
      for (void* block : made[(t + 1) % kThreads]) ExFreePoolWithTag(block, tag);
      running.fetch_sub(1);
    });
  }
  while (running.load() != 0) {
    const TagStats seen = km::control::pool_stats(tag);
    // Nothing is allocated in this phase, so every reading must show all 4 x 500 = 2000
    // allocations. Within each single reading, live blocks must equal allocations minus frees.
    ASSERT_EQ(seen.allocations, uint64_t{kThreads * kBlocks});
    ASSERT_LE(seen.frees, seen.allocations);
    ASSERT_EQ(seen.live_blocks, seen.allocations - seen.frees);
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(km::control::pool_stats(tag), (TagStats{tag, 0, 0, kThreads * kBlocks, kThreads * kBlocks, 0}));
}

TEST_F(PoolTest, PoolIsReachableUpToItsIrql) {
  struct Case {
    KIRQL irql;
    POOL_TYPE type;
  };
  const Case cases[] = {
      {APC_LEVEL, PagedPool},
      {APC_LEVEL, NonPagedPool},
      {DISPATCH_LEVEL, NonPagedPool},
      {DISPATCH_LEVEL, NonPagedPoolNxCacheAligned},
  };
  const ULONG tag = pool_tag("Iq01");
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "IRQL " << int(c.irql) << ", type " << c.type);
    KIRQL old_irql;
    // Each case raises from the test's own level and lowers back before the next, so the raises
    // never stack.
    KeRaiseIrql(c.irql, &old_irql);
    void* p = ExAllocatePoolWithTag(c.type, 8, tag);
    EXPECT_NE(p, nullptr);
    ExFreePoolWithTag(p, tag);
    KeLowerIrql(old_irql);
  }
}

TEST_F(PoolDeathTest, FreeWithAnotherTagStops) {
  const ULONG tag = pool_tag("Ok01");
  void* p = ExAllocatePoolWithTag(NonPagedPool, 8, tag);
  // The child stops with 0x000000C2 and first parameter 0xA, and the message names both the tag
  // given and the tag recorded.
  EXPECT_DEATH(ExFreePoolWithTag(p, pool_tag("Bad1")),
               "STOP: 0x000000C2 \\(0x000000000000000A.*\n.*ExFreePoolWithTag\\(0x[0-9a-f]+, "
               "'Bad1'\\): the block was allocated with tag 'Ok01'");
  // The stop happened in a child, so here the block is still live and is freed with its own tag.
  ExFreePoolWithTag(p, tag);
}

TEST_F(PoolDeathTest, DoubleFreeStops) {
  const ULONG tag = pool_tag("Df01");
  void* p = ExAllocatePoolWithTag(NonPagedPool, 8, tag);
  ExFreePoolWithTag(p, tag);
  // The replayed child has already freed p, so the second free stops; both routines report this
  // under their own names.
  EXPECT_DEATH(ExFreePoolWithTag(p, tag),
               "STOP: 0x000000C2.*\n.*ExFreePoolWithTag\\(0x[0-9a-f]+\\): not a live pool block");
  EXPECT_DEATH(ExFreePool(p), "ExFreePool\\(0x[0-9a-f]+\\): not a live pool block");
}

TEST_F(PoolDeathTest, FreeOfMemoryThatIsNotAPoolBlockStops) {
  const ULONG tag = pool_tag("Fp01");
  auto* block = static_cast<char*>(ExAllocatePoolWithTag(NonPagedPool, 64, tag));
  void* heap = std::malloc(64);
  int on_stack = 0;
  struct Case {
    const char* name;
    void* p;
  };
  // Each kind of address the block-info test rejects must, when freed, stop with 0x000000C2.
  const Case cases[] = {
      {"C heap", heap},
      {"stack", &on_stack},
      {"inside a pool block", block + 16},
      {"inside a pool block, unaligned", block + 8},
      {"beyond any user address", reinterpret_cast<void*>(uintptr_t{1} << 52)},
      {"an address no heap block has been near", reinterpret_cast<void*>(uintptr_t{0x10000})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(ExFreePoolWithTag(c.p, tag), "STOP: 0x000000C2.*\n.*not a live pool block");
  }
  // A null pointer gets a message of its own under the same stop code.
  EXPECT_DEATH(ExFreePool(nullptr), "STOP: 0x000000C2.*\n.*ExFreePool of a NULL pointer");
  std::free(heap);
  ExFreePoolWithTag(block, tag);
}

TEST_F(PoolDeathTest, PoolAboveItsIrqlStops) {
  struct Case {
    KIRQL irql;
    POOL_TYPE type;
    const char* message;
  };
  // IRQL 2 stops paged types, while IRQL 13 stops nonpaged pool too. The stop code is 0x0000000A,
  // not the 0x000000C2 of a bad free.
  const Case cases[] = {
      {DISPATCH_LEVEL, PagedPool,
       "ExAllocatePoolWithTag at IRQL 2, tag 'Iq02': paged pool is reachable only at APC_LEVEL"},
      {DISPATCH_LEVEL, PagedPoolCacheAligned, "paged pool is reachable only at APC_LEVEL"},
      {CLOCK_LEVEL, NonPagedPool,
       "ExAllocatePoolWithTag at IRQL 13, tag 'Iq02': pool is reachable only at DISPATCH_LEVEL"},
  };
  const ULONG tag = pool_tag("Iq02");
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "IRQL " << int(c.irql) << ", type " << c.type);
    // The raise is inside the death statement, so only the child runs at the high IRQL and each
    // case starts at the parent's level.
    EXPECT_DEATH(
        {
          KIRQL old_irql;
          KeRaiseIrql(c.irql, &old_irql);
          ExAllocatePoolWithTag(c.type, 8, tag);
        },
        std::string("STOP: 0x0000000A.*\n.*") + c.message);
  }
}

TEST_F(PoolDeathTest, FreeingPagedPoolAtDispatchStops) {
  const ULONG tag = pool_tag("Iq03");
  void* p = ExAllocatePoolWithTag(PagedPool, 8, tag);
  // The IRQL check covers frees as well as allocations. The parent never raised its IRQL, so it
  // frees p normally afterwards.
  EXPECT_DEATH(
      {
        KIRQL old_irql;
        KeRaiseIrql(DISPATCH_LEVEL, &old_irql);
        ExFreePoolWithTag(p, tag);
      },
      "STOP: 0x0000000A.*\n.*ExFreePoolWithTag at IRQL 2, tag 'Iq03': paged pool");
  ExFreePoolWithTag(p, tag);
}

// In front of a block lies its header: AddressSanitizer catches the write itself; without it, the
// free finds the header damaged.
TEST_F(PoolDeathTest, WritingInFrontOfABlockIsCaught) {
  const ULONG tag = pool_tag("Hd01");
  auto* p = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, 16, tag));
  // The 32 cleared bytes are the header, and the volatile pointer keeps every store in the
  // program. Without the sanitizer, it is the free that then reports the damage.
  EXPECT_DEATH(
      {
        volatile unsigned char* header = p - 32;
        for (int i = 0; i < 32; ++i) header[i] = 0;
        ExFreePoolWithTag(p, tag);
      },
      "use-after-poison|pool header corrupted");
  ExFreePoolWithTag(p, tag);
}

TEST_F(PoolDeathTest, WritingPastTheEndIsCaughtBySanitizer) {
  if (!kAddressSanitizer) {
    GTEST_SKIP() << "needs AddressSanitizer";
  }
  const ULONG tag = pool_tag("Ov01");
  auto* p = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, 20, tag));
  // Byte 20 is the first byte past the 20-byte block; the volatile store stays in the program so
  // the sanitizer sees it.
  EXPECT_DEATH(
      {
        volatile unsigned char* bytes = p;
        bytes[20] = 1;
      },
      "heap-buffer-overflow");
  ExFreePoolWithTag(p, tag);
}

TEST_F(PoolDeathTest, UseAfterFreeIsCaughtBySanitizer) {
  if (!kAddressSanitizer) {
    GTEST_SKIP() << "needs AddressSanitizer";
  }
  const ULONG tag = pool_tag("Uf01");
  auto* p = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, 20, tag));
  ExFreePoolWithTag(p, tag);
  // p was already freed before the death statement, so nothing is left to free afterwards.
  EXPECT_DEATH(
      {
        volatile unsigned char* bytes = p;
        bytes[0] = 1;
      },
      "heap-use-after-free");
}

}  // namespace
