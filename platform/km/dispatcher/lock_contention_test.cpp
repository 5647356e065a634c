// Fast mutexes taken by several threads at once: both forms of taking one keep the others out,
// hold the IRQL their routines promise, and leave the mutex free at the end (spin locks under
// contention: spinlock_test.cpp). The
// counters inside are plain on purpose: only the lock guards them, so a lock that let two threads
// in shows as a short count here and as a data race under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "km/irql.h"
#include "km/spinlock.h"
#include "km/thread.h"
#include "testing/kernel/kernel_fixture.h"

namespace {

struct Shared {
  FAST_MUTEX fast_mutex;
  KIRQL irql_inside;
  int inside = 0;
  int entries = 0;
  bool overlapped = false;
  bool wrong_irql = false;
};

void count_entry(Shared& shared) {
  if (shared.inside++ != 0) shared.overlapped = true;
  if (KeGetCurrentIrql() != shared.irql_inside) shared.wrong_irql = true;
  ++shared.entries;
  --shared.inside;
}

// One way of taking the lock, with the IRQL the holder runs at.
struct LockForm {
  const char* name;
  KIRQL irql_inside;
  void (*enter_once)(Shared& shared);
};

const LockForm kForms[] = {
    {"FastMutex", APC_LEVEL,
     [](Shared& shared) {
       ExAcquireFastMutex(&shared.fast_mutex);
       count_entry(shared);
       ExReleaseFastMutex(&shared.fast_mutex);
     }},
    {"FastMutexUnsafe", PASSIVE_LEVEL,
     [](Shared& shared) {
       ExAcquireFastMutexUnsafe(&shared.fast_mutex);
       count_entry(shared);
       ExReleaseFastMutexUnsafe(&shared.fast_mutex);
     }},
};

class LockContentionTest : public testing_support::KernelTest, public ::testing::WithParamInterface<LockForm> {};

TEST_P(LockContentionTest, ThreadsNeverOverlapInsideAndLeaveTheLockFree) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  Shared shared;
  ExInitializeFastMutex(&shared.fast_mutex);
  shared.irql_inside = GetParam().irql_inside;
  std::atomic<int> ended_above_passive{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) GetParam().enter_once(shared);
      if (KeGetCurrentIrql() != PASSIVE_LEVEL) ++ended_above_passive;
    });
  }
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(shared.entries, kThreads * kRounds) << "no entry lost to another thread's";
  EXPECT_FALSE(shared.overlapped);
  EXPECT_FALSE(shared.wrong_irql) << "held at " << static_cast<int>(GetParam().irql_inside);
  EXPECT_EQ(ended_above_passive, 0) << "every release restores the IRQL";
  EXPECT_EQ(shared.fast_mutex.Count, 1) << "the fast mutex is free";
  EXPECT_EQ(shared.fast_mutex.Owner, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Forms, LockContentionTest, ::testing::ValuesIn(kForms),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

using FastMutexTest = testing_support::KernelTest;

// A try that fails leaves nothing changed, the IRQL included; once the holder lets go it succeeds.
TEST_F(FastMutexTest, TryFailsWhileAnotherThreadHoldsTheMutex) {
  FAST_MUTEX mutex;
  ExInitializeFastMutex(&mutex);
  ExAcquireFastMutex(&mutex);
  BOOLEAN taken = TRUE;
  KIRQL irql_after = HIGH_LEVEL;
  std::thread other([&] {
    taken = ExTryToAcquireFastMutex(&mutex);
    irql_after = KeGetCurrentIrql();
  });
  other.join();
  EXPECT_FALSE(taken);
  EXPECT_EQ(irql_after, PASSIVE_LEVEL);
  EXPECT_EQ(mutex.Owner, KeGetCurrentThread());
  EXPECT_EQ(mutex.Contention, 0u) << "a try never waits";
  ExReleaseFastMutex(&mutex);

  std::thread again([&] {
    taken = ExTryToAcquireFastMutex(&mutex);
    irql_after = KeGetCurrentIrql();
    if (taken) ExReleaseFastMutex(&mutex);
  });
  again.join();
  EXPECT_TRUE(taken);
  EXPECT_EQ(irql_after, APC_LEVEL) << "a fast mutex is held at APC_LEVEL";
  EXPECT_EQ(mutex.Count, 1);
  EXPECT_EQ(mutex.Owner, nullptr);
}

}  // namespace
