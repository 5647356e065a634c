// The interlocked operations and the plain accessors: what each returns (the value before or
// after), what it leaves behind, and that concurrent updates are not lost.
#include "km/interlocked.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// One table row: the starting value, an operation applied through a pointer, what the call must
// return, and what the target must hold afterwards.
template <typename T>
struct OperationCase {
  const char* name;
  T initial;
  // Only captureless lambdas convert to this function pointer, so the rows' lambdas must not
  // capture anything.
  T (*operate)(T volatile* target);
  T returns;
  T leaves;
};

// Takes the array by reference so that N is deduced. Each row runs on a fresh volatile target, so
// one row's result never feeds the next.
template <typename T, size_t N>
void expect_cases(const OperationCase<T> (&cases)[N]) {
  for (const OperationCase<T>& c : cases) {
    // Labels any failure below with the row's name.
    SCOPED_TRACE(c.name);
    T volatile target = c.initial;
    EXPECT_EQ(c.operate(&target), c.returns);
    EXPECT_EQ(target, c.leaves);
  }
}

TEST(InterlockedTest, ThirtyTwoBitOperationsReturnAndLeave) {
  using Case = OperationCase<LONG>;
  // A row whose returns equals its leaves is an operation that returns the new value. An operation
  // that returns the old value differs: exchange-add of -3 on 10 returns 10 and leaves 7.
  const Case cases[] = {
      {"increment returns the new value", 41, [](LONG volatile* t) { return InterlockedIncrement(t); }, 42, 42},
      {"decrement returns the new value", 0, [](LONG volatile* t) { return InterlockedDecrement(t); }, -1, -1},
      {"increment wraps at the top", 0x7FFFFFFF, [](LONG volatile* t) { return InterlockedIncrement(t); },
       LONG(0x80000000), LONG(0x80000000)},
      {"exchange returns the old value", 7, [](LONG volatile* t) { return InterlockedExchange(t, 9); }, 7, 9},
      {"exchange-add returns the old value", 10, [](LONG volatile* t) { return InterlockedExchangeAdd(t, -3); }, 10, 7},
      {"add returns the new value", 10, [](LONG volatile* t) { return InterlockedAdd(t, 5); }, 15, 15},
      {"compare-exchange swaps on a match", 5, [](LONG volatile* t) { return InterlockedCompareExchange(t, 8, 5); }, 5,
       8},
      {"compare-exchange keeps on a mismatch", 6, [](LONG volatile* t) { return InterlockedCompareExchange(t, 8, 5); },
       6, 6},
      {"or returns the old value", 0x0F, [](LONG volatile* t) { return InterlockedOr(t, 0xF0); }, 0x0F, 0xFF},
      {"and returns the old value", 0xFF, [](LONG volatile* t) { return InterlockedAnd(t, 0x3C); }, 0xFF, 0x3C},
      {"xor returns the old value", 0xFF, [](LONG volatile* t) { return InterlockedXor(t, 0x0F); }, 0xFF, 0xF0},
  };
  expect_cases(cases);
}

TEST(InterlockedTest, SixtyFourBitOperationsUseAllBits) {
  using Case = OperationCase<LONG64>;
  // 2^32 is the lowest bit of the high 32-bit half. Rows built on it fail if only the low half is
  // read, written or compared.
  constexpr LONG64 kHigh = 0x100000000LL;
  // In the row "compare-exchange compares the high half too", the comparand 5 matches the low half
  // of kHigh + 5 but not its high half, so nothing is swapped and the old value comes back.
  const Case cases[] = {
      {"increment carries into the high half", 0xFFFFFFFFLL,
       [](LONG64 volatile* t) { return InterlockedIncrement64(t); }, kHigh, kHigh},
      {"decrement borrows from the high half", kHigh, [](LONG64 volatile* t) { return InterlockedDecrement64(t); },
       0xFFFFFFFFLL, 0xFFFFFFFFLL},
      {"exchange", 1, [](LONG64 volatile* t) { return InterlockedExchange64(t, kHigh + 2); }, 1, kHigh + 2},
      {"exchange-add", kHigh, [](LONG64 volatile* t) { return InterlockedExchangeAdd64(t, kHigh); }, kHigh, 2 * kHigh},
      {"add", kHigh, [](LONG64 volatile* t) { return InterlockedAdd64(t, 1); }, kHigh + 1, kHigh + 1},
      {"compare-exchange compares the high half too", kHigh + 5,
       [](LONG64 volatile* t) { return InterlockedCompareExchange64(t, 0, 5); }, kHigh + 5, kHigh + 5},
      {"compare-exchange swaps on a full match", kHigh + 5,
       [](LONG64 volatile* t) { return InterlockedCompareExchange64(t, 0, kHigh + 5); }, kHigh + 5, 0},
      {"or", 1, [](LONG64 volatile* t) { return InterlockedOr64(t, kHigh); }, 1, kHigh + 1},
      {"and", kHigh + 1, [](LONG64 volatile* t) { return InterlockedAnd64(t, kHigh); }, kHigh + 1, kHigh},
      {"xor", kHigh + 1, [](LONG64 volatile* t) { return InterlockedXor64(t, kHigh); }, kHigh + 1, 1},
  };
  expect_cases(cases);
}

TEST(InterlockedTest, NarrowOperationsStayInTheirWidth) {
  // Starting at the SHORT maximum makes increment wrap to -32768 and decrement wrap back to
  // 0x7FFF.
  SHORT volatile s = 0x7FFF;
  EXPECT_EQ(InterlockedIncrement16(&s), SHORT(-32768));
  EXPECT_EQ(InterlockedDecrement16(&s), SHORT(0x7FFF));
  EXPECT_EQ(InterlockedCompareExchange16(&s, 3, 0x7FFF), SHORT(0x7FFF));
  EXPECT_EQ(s, 3);
  // s is now 3, so the comparand 0x7FFF no longer matches. The call returns the current value and
  // stores nothing.
  EXPECT_EQ(InterlockedCompareExchange16(&s, 4, 0x7FFF), 3);
  EXPECT_EQ(s, 3);

  // The 8-bit operations act only on the middle byte. The outer two bytes show whether a wider
  // write touched them.
  CHAR volatile bytes[3] = {0x01, 0x00, 0x55};
  // 0 | 0x10 leaves 0x10. Then 0x10 & 0x30 keeps 0x10. Each call returns the byte as it was
  // before.
  EXPECT_EQ(InterlockedOr8(&bytes[1], 0x10), 0x00);
  EXPECT_EQ(InterlockedAnd8(&bytes[1], 0x30), 0x10);
  EXPECT_EQ(InterlockedExchange8(&bytes[1], 0x7F), 0x10);
  EXPECT_EQ(bytes[0], 0x01);  // neighbours untouched
  EXPECT_EQ(bytes[1], 0x7F);
  EXPECT_EQ(bytes[2], 0x55);
}

TEST(InterlockedTest, PointerOperations) {
  int first = 0, second = 0;
  PVOID volatile slot = &first;
  EXPECT_EQ(InterlockedExchangePointer(&slot, &second), &first);
  EXPECT_EQ(slot, &second);
  // The comparand &first does not match the slot, which holds &second, so the slot keeps &second.
  EXPECT_EQ(InterlockedCompareExchangePointer(&slot, nullptr, &first), &second);
  EXPECT_EQ(slot, &second);
  // Now the comparand matches, so nullptr is swapped in and the old pointer is returned.
  EXPECT_EQ(InterlockedCompareExchangePointer(&slot, nullptr, &second), &second);
  EXPECT_EQ(slot, nullptr);
}

// Runs on one thread only: it checks that each accessor reads back what was written, not the
// ordering between threads.
TEST(InterlockedTest, OrderedReadsAndWrites) {
  LONG volatile value = 0;
  LONG64 volatile wide = 0;
  PVOID volatile pointer = nullptr;
  int pointee = 0;
  WriteRelease(&value, 5);
  WriteRelease64(&wide, 0x100000000LL);
  WritePointerRelease(&pointer, &pointee);
  EXPECT_EQ(ReadAcquire(&value), 5);
  EXPECT_EQ(ReadAcquire64(&wide), 0x100000000LL);
  EXPECT_EQ(ReadPointerAcquire(&pointer), &pointee);
  WriteNoFence(&value, 6);
  EXPECT_EQ(ReadNoFence(&value), 6);
  // 0x200000001 has bits set in both 32-bit halves, so a write or read that covered only one half
  // would show a different value.
  WriteNoFence64(&wide, 0x200000001LL);
  EXPECT_EQ(ReadNoFence64(&wide), 0x200000001LL) << "both halves";
  WritePointerNoFence(&pointer, nullptr);
  EXPECT_EQ(ReadPointerNoFence(&pointer), nullptr);
}

// Many threads hammering one counter: a lost update would show as a short count.
TEST(InterlockedTest, ConcurrentUpdatesAreNotLost) {
  // The expected results are 4 × 20000 = 80000 for each counter and 3 × 80000 = 240000 for total.
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  LONG volatile counter = 0;
  LONG64 volatile total = 0;
  LONG volatile via_compare_exchange = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        InterlockedIncrement(&counter);
        InterlockedExchangeAdd64(&total, 3);
        // Reads the value, then retries until compare-exchange finds it unchanged. Each success
        // therefore adds exactly one, even when threads collide.
        LONG seen;
        do {
          seen = ReadNoFence(&via_compare_exchange);
        } while (InterlockedCompareExchange(&via_compare_exchange, seen + 1, seen) != seen);
      }
    });
  }
  // Joins every thread before the checks, so all updates have finished.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter, kThreads * kRounds);
  EXPECT_EQ(total, 3LL * kThreads * kRounds);
  EXPECT_EQ(via_compare_exchange, kThreads * kRounds);
}

}  // namespace
