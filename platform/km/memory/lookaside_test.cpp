// Lookaside lists of all three kinds: the depth rule and Windows's counters, the fields a driver
// may read, the allocate and free routines they call, deletion, failure injection through parked
// entries, IRQL rules, and the poisoning of parked entries.
#include "km/lookaside.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "address_sanitizer.h"
#include "km/control/pool.h"
#include "km/irql.h"

namespace {

using km::pool_tag;

// A constant rather than a preprocessor test, so the tests that need AddressSanitizer are always
// compiled and skip at run time instead.
constexpr bool kLookasideAddressSanitizer = KM_ADDRESS_SANITIZER != 0;

// One list of any kind behind the same four operations, so that each behaviour is checked for
// every kind.
class AnyList {
 public:
  virtual ~AnyList() = default;
  virtual void* allocate() = 0;
  virtual void free(void* entry) = 0;
  virtual void remove() = 0;
  // The list's own record, so tests can read the counters and fields that Windows exposes to
  // drivers.
  virtual GENERAL_LOOKASIDE& fields() = 0;
};

class NPagedList : public AnyList {
 public:
  NPagedList(SIZE_T size, ULONG tag, USHORT depth) {
    // POOL_NX_ALLOCATION in the flags is ORed into NonPagedPool by the initializer, which gives
    // the NonPagedPoolNx type that kKinds expects for this kind.
    ExInitializeNPagedLookasideList(&list_, nullptr, nullptr, POOL_NX_ALLOCATION, size, tag, depth);
  }
  void* allocate() override { return ExAllocateFromNPagedLookasideList(&list_); }
  void free(void* entry) override { ExFreeToNPagedLookasideList(&list_, entry); }
  void remove() override { ExDeleteNPagedLookasideList(&list_); }
  GENERAL_LOOKASIDE& fields() override { return list_.L; }

 private:
  NPAGED_LOOKASIDE_LIST list_;
};

class PagedList : public AnyList {
 public:
  PagedList(SIZE_T size, ULONG tag, USHORT depth) {
    // The paged initializer ignores its flags, so the type is PagedPool whatever is passed here.
    ExInitializePagedLookasideList(&list_, nullptr, nullptr, 0, size, tag, depth);
  }
  void* allocate() override { return ExAllocateFromPagedLookasideList(&list_); }
  void free(void* entry) override { ExFreeToPagedLookasideList(&list_, entry); }
  void remove() override { ExDeletePagedLookasideList(&list_); }
  GENERAL_LOOKASIDE& fields() override { return list_.L; }

 private:
  PAGED_LOOKASIDE_LIST list_;
};

class ExList : public AnyList {
 public:
  ExList(SIZE_T size, ULONG tag, USHORT depth) {
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a constructor.
    EXPECT_EQ(ExInitializeLookasideListEx(&list_, nullptr, nullptr, NonPagedPoolNx, 0, size, tag, depth),
              STATUS_SUCCESS);
  }
  void* allocate() override { return ExAllocateFromLookasideListEx(&list_); }
  void free(void* entry) override { ExFreeToLookasideListEx(&list_, entry); }
  void remove() override { ExDeleteLookasideListEx(&list_); }
  GENERAL_LOOKASIDE& fields() override { return list_.L; }

 private:
  LOOKASIDE_LIST_EX list_;
};

struct Kind {
  const char* name;
  std::function<std::unique_ptr<AnyList>(SIZE_T size, ULONG tag, USHORT depth)> make;
  // The pool type that the list's Type field and each of its pool blocks must show.
  POOL_TYPE type;
};

// Each behaviour test loops over all three entries, so a rule broken in only one kind's wrappers
// still fails.
const Kind kKinds[] = {
    {"non-paged", [](SIZE_T s, ULONG t, USHORT d) { return std::make_unique<NPagedList>(s, t, d); }, NonPagedPoolNx},
    {"paged", [](SIZE_T s, ULONG t, USHORT d) { return std::make_unique<PagedList>(s, t, d); }, PagedPool},
    {"ex", [](SIZE_T s, ULONG t, USHORT d) { return std::make_unique<ExList>(s, t, d); }, NonPagedPoolNx},
};

class LookasideTest : public ::testing::Test {
 protected:
  // Pool failure switches are cleared before and after each test, so an injected failure cannot
  // reach the next test.
  void SetUp() override { km::control::reset_pool_failures(); }
  void TearDown() override { km::control::reset_pool_failures(); }
};

class LookasideDeathTest : public LookasideTest {
 protected:
  void SetUp() override {
    // The threadsafe style re-runs the test binary for each death statement instead of forking the
    // running process. That matters because kernel worker threads may already be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    LookasideTest::SetUp();
  }
};

// Worked with depth 2. The three first allocations miss, giving 3 pool blocks. Two frees park, and
// the third finds the list full, so it goes to the pool, leaving 2 live blocks. Two allocations
// then hit, and a sixth misses again. The total is 4 pool allocations, one for each miss.
TEST_F(LookasideTest, DepthRuleAndCountersStepByStep) {
  enum class Op { Allocate, FreeOldest };
  struct Step {
    Op op;
    ULONG total_allocates, allocate_misses, total_frees, free_misses, parked;
    uint64_t live_blocks;  // pool blocks of the tag, parked ones included
    const char* why;
  };
  // Each row is the state expected after its operation. The counters are cumulative, and parked is
  // ListHead.count.
  const Step steps[] = {
      {Op::Allocate, 1, 1, 0, 0, 0, 1, "an empty list misses and asks the pool"},
      {Op::Allocate, 2, 2, 0, 0, 0, 2, ""},
      {Op::Allocate, 3, 3, 0, 0, 0, 3, ""},
      {Op::FreeOldest, 3, 3, 1, 0, 1, 3, "parked, and still a live pool block"},
      {Op::FreeOldest, 3, 3, 2, 0, 2, 3, "parked up to the depth of 2"},
      {Op::FreeOldest, 3, 3, 3, 1, 2, 2, "a full list misses and frees to the pool"},
      {Op::Allocate, 4, 3, 3, 1, 1, 2, "a parked entry is a hit"},
      {Op::Allocate, 5, 3, 3, 1, 0, 2, ""},
      {Op::Allocate, 6, 4, 3, 1, 0, 3, "empty again: a miss"},
  };
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    // Every kind reuses the tag Ld01, so the accounting is reset per kind to make live_blocks
    // count only this list's blocks.
    km::control::reset_pool_accounting();
    const ULONG tag = pool_tag("Ld01");
    auto list = kind.make(24, tag, 2);
    std::vector<void*> held;
    for (const Step& step : steps) {
      // The step number comes from the pointer difference into the steps array.
      SCOPED_TRACE(::testing::Message() << "after step " << (&step - steps) + 1 << ": " << step.why);
      if (step.op == Op::Allocate) {
        held.push_back(list->allocate());
        ASSERT_NE(held.back(), nullptr);
      } else {
        // held works as a queue: frees take the oldest allocation first.
        list->free(held.front());
        held.erase(held.begin());
      }
      const GENERAL_LOOKASIDE& l = list->fields();
      EXPECT_EQ(l.TotalAllocates, step.total_allocates);
      EXPECT_EQ(l.AllocateMisses, step.allocate_misses);
      EXPECT_EQ(l.TotalFrees, step.total_frees);
      EXPECT_EQ(l.FreeMisses, step.free_misses);
      EXPECT_EQ(l.ListHead.count, step.parked);
      EXPECT_EQ(km::control::pool_stats(tag).live_blocks, step.live_blocks);
    }
    EXPECT_EQ(km::control::pool_stats(tag).allocations, 4u) << "one pool allocation per miss";
    // Three entries are held here. With depth 2, two park and one goes straight to the pool.
    // remove then frees the two parked ones, which brings the tag's live blocks to 0.
    for (void* entry : held) list->free(entry);
    list->remove();
    EXPECT_EQ(km::control::pool_stats(tag).live_blocks, 0u);
  }
}

TEST_F(LookasideTest, InitializationFillsTheFieldsDriversRead) {
  struct Case {
    SIZE_T size;
    USHORT depth;
    ULONG size_field;
    USHORT depth_field, maximum_depth_field;
    const char* why;
  };
  // MaximumDepth is max(depth, 256), so 300 gives 300. A 3-byte size becomes max(3,
  // sizeof(SINGLE_LIST_ENTRY)), which is the 8 expected here.
  const Case cases[] = {
      {64, 0, 64, 4, 256, "depth 0 is the system's fixed default of 4, under Windows's ceiling"},
      {64, 16, 64, 16, 256, "a requested depth is kept"},
      {64, 300, 64, 300, 300, "a depth above the ceiling raises the ceiling"},
      {3, 0, 8, 4, 256, "entries grow to hold the 8-byte link"},
  };
  const ULONG tag = pool_tag("Li01");
  for (const Kind& kind : kKinds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << kind.name << ": " << c.why);
      auto list = kind.make(c.size, tag, c.depth);
      const GENERAL_LOOKASIDE& l = list->fields();
      EXPECT_EQ(l.Size, c.size_field);
      EXPECT_EQ(l.Depth, c.depth_field);
      EXPECT_EQ(l.MaximumDepth, c.maximum_depth_field);
      EXPECT_EQ(l.Tag, tag);
      EXPECT_EQ(l.Type, kind.type);
      // All four counters are unsigned, so a zero sum means each one starts at zero.
      EXPECT_EQ(l.TotalAllocates + l.AllocateMisses + l.TotalFrees + l.FreeMisses, 0u);
      list->remove();
    }
  }
}

TEST_F(LookasideTest, EntriesAreUsableBlocksOfTheListsSizeAndTag) {
  const ULONG tag = pool_tag("Lu01");
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    auto list = kind.make(40, tag, 0);
    // A depth of 0 means the default of 4, so the free below parks the entry instead of returning
    // it to the pool.
    auto* entry = static_cast<unsigned char*>(list->allocate());
    const auto info = km::control::pool_block_info(entry);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->tag, tag);
    EXPECT_EQ(info->size, 40u);
    EXPECT_EQ(info->type, kind.type);
    list->free(entry);
    auto* again = static_cast<unsigned char*>(list->allocate());
    // A single parked entry is both the top and the bottom of the chain, so the next allocation
    // must return it.
    EXPECT_EQ(again, entry) << "the parked entry comes back";
    // Writes every byte of the entry it got back. Under AddressSanitizer this reports if
    // unpoisoning missed any part of a once-parked entry.
    for (int i = 0; i < 40; ++i) again[i] = static_cast<unsigned char>(i);
    list->free(again);
    list->remove();
  }
}

TEST_F(LookasideTest, DeletingAListFreesEveryParkedEntry) {
  const ULONG tag = pool_tag("Lx01");
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    auto list = kind.make(32, tag, 0);
    void* entries[4];
    for (void*& e : entries) e = list->allocate();
    for (void* e : entries) list->free(e);
    // The default depth of 4 lets all four entries park. Parked entries are still live pool blocks
    // until the list is deleted.
    EXPECT_EQ(list->fields().ListHead.count, 4u);
    EXPECT_EQ(km::control::pool_stats(tag).live_blocks, 4u);
    list->remove();
    EXPECT_EQ(km::control::pool_stats(tag).live_blocks, 0u);
  }
}

// Custom routines: what they are called with, and when.
struct RoutineLog {
  std::vector<SIZE_T> allocated_sizes;
  std::vector<void*> freed;
  std::vector<PLOOKASIDE_LIST_EX> lists_seen;
  POOL_TYPE type_seen = NonPagedPool;
  ULONG tag_seen = 0;
};
// The custom routines have fixed signatures with no context argument, so each test points this at
// its own log and sets it back to null at the end.
RoutineLog* routine_log = nullptr;

PVOID logging_allocate(POOL_TYPE type, SIZE_T size, ULONG tag) {
  routine_log->allocated_sizes.push_back(size);
  routine_log->type_seen = type;
  routine_log->tag_seen = tag;
  return ExAllocatePoolWithTag(type, size, tag);
}

VOID logging_free(PVOID entry) {
  routine_log->freed.push_back(entry);
  ExFreePool(entry);
}

PVOID logging_allocate_ex(POOL_TYPE type, SIZE_T size, ULONG tag, PLOOKASIDE_LIST_EX list) {
  routine_log->lists_seen.push_back(list);
  return logging_allocate(type, size, tag);
}

VOID logging_free_ex(PVOID entry, PLOOKASIDE_LIST_EX list) {
  routine_log->lists_seen.push_back(list);
  logging_free(entry);
}

// Worked with depth 1. Both allocations miss and call logging_allocate. The first free parks. The
// second finds the list full and calls logging_free. Deletion then flushes the parked first entry,
// so the freed order is second, then first.
TEST_F(LookasideTest, CustomRoutinesAreCalledOnMissesFullListsAndDeletion) {
  const ULONG tag = pool_tag("Lr01");
  RoutineLog log;
  routine_log = &log;
  NPAGED_LOOKASIDE_LIST list;
  ExInitializeNPagedLookasideList(&list, logging_allocate, logging_free, 0, 48, tag, 1);
  void* first = ExAllocateFromNPagedLookasideList(&list);
  void* second = ExAllocateFromNPagedLookasideList(&list);
  EXPECT_EQ(log.allocated_sizes, (std::vector<SIZE_T>{48, 48}));
  // Flags of 0 carry no POOL_NX_ALLOCATION bit, so the type stays plain NonPagedPool.
  EXPECT_EQ(log.type_seen, NonPagedPool);
  EXPECT_EQ(log.tag_seen, tag);
  ExFreeToNPagedLookasideList(&list, first);
  EXPECT_TRUE(log.freed.empty()) << "parked";
  ExFreeToNPagedLookasideList(&list, second);
  EXPECT_EQ(log.freed, (std::vector<void*>{second})) << "the list was full";
  ExDeleteNPagedLookasideList(&list);
  EXPECT_EQ(log.freed, (std::vector<void*>{second, first})) << "deletion frees what was parked";
  routine_log = nullptr;
}

// Two calls see the list: the allocation miss and deletion's free of the parked entry. The free
// call itself parks the entry under the default depth, so it calls no routine.
TEST_F(LookasideTest, ExRoutinesAlsoReceiveTheirList) {
  const ULONG tag = pool_tag("Lr02");
  RoutineLog log;
  routine_log = &log;
  LOOKASIDE_LIST_EX list;
  ASSERT_EQ(ExInitializeLookasideListEx(&list, logging_allocate_ex, logging_free_ex, PagedPool, 0, 16, tag, 0),
            STATUS_SUCCESS);
  void* entry = ExAllocateFromLookasideListEx(&list);
  ExFreeToLookasideListEx(&list, entry);
  ExDeleteLookasideListEx(&list);
  EXPECT_EQ(log.type_seen, PagedPool);
  EXPECT_EQ(log.freed, (std::vector<void*>{entry}));
  EXPECT_EQ(log.lists_seen, (std::vector<PLOOKASIDE_LIST_EX>{&list, &list}));
  routine_log = nullptr;
}

TEST_F(LookasideTest, ExInitializationAcceptsOnlyFlagsItCanHonour) {
  struct Case {
    ULONG flags;
    NTSTATUS status;
    const char* why;
  };
  // An unknown bit is checked before RAISE_ON_FAIL, so 0x100 gives STATUS_INVALID_PARAMETER even
  // though it lacks the raise flag.
  const Case cases[] = {
      {0, STATUS_SUCCESS, "no flags"},
      {EX_LOOKASIDE_LIST_EX_FLAGS_FAIL_NO_RAISE, STATUS_SUCCESS, "failing with NULL is the way"},
      {EX_LOOKASIDE_LIST_EX_FLAGS_RAISE_ON_FAIL, STATUS_NOT_SUPPORTED, "no exceptions to raise"},
      {0x100, STATUS_INVALID_PARAMETER, "not a flag"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    LOOKASIDE_LIST_EX list;
    const NTSTATUS status =
        ExInitializeLookasideListEx(&list, nullptr, nullptr, NonPagedPool, c.flags, 16, pool_tag("Lf01"), 0);
    EXPECT_EQ(status, c.status);
    // A refused initialization fills nothing in, so only a list that succeeded is deleted.
    if (NT_SUCCESS(status)) ExDeleteLookasideListEx(&list);
  }
}

TEST_F(LookasideTest, InjectedFailuresReachParkedEntriesToo) {
  const ULONG tag = pool_tag("Lj01");
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    km::control::reset_pool_accounting();
    auto list = kind.make(32, tag, 0);
    void* entry = list->allocate();
    list->free(entry);

    km::control::fail_allocations(tag, true);
    // The always-fail switch reaches take_parked through pool_injects_failure while an entry is
    // parked. The second miss here follows the first allocation's miss.
    EXPECT_EQ(list->allocate(), nullptr);
    EXPECT_EQ(list->fields().ListHead.count, 1u) << "the entry stays parked";
    EXPECT_EQ(list->fields().AllocateMisses, 2u) << "counted as a miss";
    km::control::fail_allocations(tag, false);

    // The second allocation from now fails: a hit first, then a miss whose pool allocation fails.
    km::control::fail_nth_allocation(tag, 2);
    EXPECT_EQ(list->allocate(), entry);
    EXPECT_EQ(list->allocate(), nullptr);
    // One failure comes from the always-fail call. The other comes from the pool allocation on the
    // empty-list miss, because take_parked checks injection only when an entry is parked.
    EXPECT_EQ(km::control::pool_stats(tag).failures, 2u);

    list->free(entry);
    list->remove();
  }
}

// With depth 1, the second free goes to the pool at DISPATCH_LEVEL and the first stays parked.
// That is why the next allocation returns first.
TEST_F(LookasideTest, NonPagedListsWorkAtDispatchLevel) {
  const ULONG tag = pool_tag("Lq01");
  NPAGED_LOOKASIDE_LIST list;
  ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 32, tag, 1);
  KIRQL old_irql;
  KeRaiseIrql(DISPATCH_LEVEL, &old_irql);
  void* first = ExAllocateFromNPagedLookasideList(&list);
  void* second = ExAllocateFromNPagedLookasideList(&list);
  ExFreeToNPagedLookasideList(&list, first);
  ExFreeToNPagedLookasideList(&list, second);
  EXPECT_EQ(ExAllocateFromNPagedLookasideList(&list), first);
  ExFreeToNPagedLookasideList(&list, first);
  ExDeleteNPagedLookasideList(&list);
  KeLowerIrql(old_irql);
  EXPECT_EQ(km::control::pool_stats(tag).live_blocks, 0u);
}

TEST_F(LookasideTest, ConcurrentUseKeepsTheCountersExact) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 500;
  constexpr int kBurst = 3;  // more than the depth of 2, so both hits and misses happen
  const ULONG tag = pool_tag("Lc01");
  NPAGED_LOOKASIDE_LIST list;
  ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 64, tag, 2);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The threads share one list, so every counter update goes through the list's head lock. A
    // lost update would show as a mismatch below.
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        void* entries[kBurst];
        for (void*& e : entries) e = ExAllocateFromNPagedLookasideList(&list);
        for (void* e : entries) ExFreeToNPagedLookasideList(&list, e);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  constexpr ULONG kCalls = kThreads * kRounds * kBurst;
  EXPECT_EQ(list.L.TotalAllocates, kCalls);
  EXPECT_EQ(list.L.TotalFrees, kCalls);
  const km::control::TagStats stats = km::control::pool_stats(tag);
  // The pool's own counts must match the list's misses exactly. Whatever stays live afterwards is
  // only what is parked, with no block lost or freed twice between the list and the pool.
  EXPECT_EQ(stats.allocations, list.L.AllocateMisses) << "every miss, and only a miss, hits pool";
  EXPECT_EQ(stats.frees, list.L.FreeMisses);
  EXPECT_EQ(stats.live_blocks, list.L.ListHead.count);
  ExDeleteNPagedLookasideList(&list);
  EXPECT_EQ(km::control::pool_stats(tag).live_blocks, 0u);
}

// The entry is parked, yet the IRQL check runs in allocate_entry before take_parked. Raising to
// DISPATCH_LEVEL must therefore stop even though no paged pool would be touched.
TEST_F(LookasideDeathTest, PagedListsStopAboveApcLevelEvenWithAParkedEntry) {
  const ULONG tag = pool_tag("Lq02");
  PAGED_LOOKASIDE_LIST list;
  ExInitializePagedLookasideList(&list, nullptr, nullptr, 0, 32, tag, 0);
  ExFreeToPagedLookasideList(&list, ExAllocateFromPagedLookasideList(&list));
  ASSERT_EQ(list.L.ListHead.count, 1u);
  EXPECT_DEATH(
      {
        KIRQL old_irql;
        KeRaiseIrql(DISPATCH_LEVEL, &old_irql);
        ExAllocateFromPagedLookasideList(&list);
      },
      "STOP: 0x0000000A.*\n.*ExAllocateFromPagedLookasideList at IRQL 2, tag 'Lq02': paged pool "
      "is reachable only at APC_LEVEL");
  // The raise happened only in the death test's child, so the parent is still at PASSIVE_LEVEL and
  // deletes the list normally.
  ExDeletePagedLookasideList(&list);
}

TEST_F(LookasideDeathTest, ParkedEntriesArePoisonedBeyondTheirLink) {
  if (!kLookasideAddressSanitizer) {
    GTEST_SKIP() << "needs AddressSanitizer";
  }
  const ULONG tag = pool_tag("Lp01");
  NPAGED_LOOKASIDE_LIST list;
  ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 32, tag, 0);
  auto* entry = static_cast<unsigned char*>(ExAllocateFromNPagedLookasideList(&list));
  ExFreeToNPagedLookasideList(&list, entry);
  EXPECT_DEATH(
      {
        volatile unsigned char* bytes = entry;
        bytes[8] = 1;
      },
      "use-after-poison");
  ExDeleteNPagedLookasideList(&list);
}

TEST_F(LookasideDeathTest, EntriesOfADeletedListAreReallyFreed) {
  if (!kLookasideAddressSanitizer) {
    GTEST_SKIP() << "needs AddressSanitizer";
  }
  const ULONG tag = pool_tag("Lp02");
  NPAGED_LOOKASIDE_LIST list;
  ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 32, tag, 0);
  auto* entry = static_cast<unsigned char*>(ExAllocateFromNPagedLookasideList(&list));
  ExFreeToNPagedLookasideList(&list, entry);
  // Deletion unpoisons each entry before freeing it to the pool. The report is therefore
  // heap-use-after-free, which shows that the block really went back, rather than
  // use-after-poison.
  ExDeleteNPagedLookasideList(&list);
  EXPECT_DEATH(
      {
        volatile unsigned char* bytes = entry;
        bytes[8] = 1;
      },
      "heap-use-after-free");
}

TEST_F(LookasideDeathTest, FreeingNullToAListStops) {
  NPAGED_LOOKASIDE_LIST list;
  ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 32, pool_tag("Ln01"), 0);
  // park stops with BAD_POOL_CALLER before it poisons anything or takes the lock, so the list is
  // left untouched.
  EXPECT_DEATH(ExFreeToNPagedLookasideList(&list, nullptr),
               "STOP: 0x000000C2.*\n.*ExFreeToNPagedLookasideList of a NULL entry");
  ExDeleteNPagedLookasideList(&list);
}

}  // namespace
