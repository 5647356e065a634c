// Spin locks under contention: more threads than processors, holding the lock long enough that
// waiters go past spinning and park, both for a processor and for the lock; with the releases'
// fences asymmetric (membarrier) and symmetric (the fallback). A lost wake-up leaves a waiter
// parked for good, which the virtual clock reports as a deadlock; a lock that let two holders in
// loses increments of the counters it guards.

#include "km/spinlock.h"

#include <atomic>
#include <string>
#include <thread>
#include <tuple>

#include "km/irql.h"
#include "km/status.h"
#include "km/thread.h"
#include "processes/thread_test_support.h"
#include "testing/kernel/kernel_fixture.h"

namespace {

constexpr int kContendingThreads = 6;
constexpr int kRounds = 200;
constexpr int kHoldSpins = 20000;

// Locks 128 words apart: with any power-of-two number of parking buckets up to 128 they share
// one, so a release finds the other lock's waiters counted in its bucket.
constexpr int kSecondLock = 128;

struct Contention {
  KSPIN_LOCK locks[kSecondLock + 1] = {};
  // Guarded by locks[0] and locks[kSecondLock]; plain, so that two holders at once lose counts
  // (and show as a data race under ThreadSanitizer).
  ULONG64 guarded[2] = {};
  // A holder found itself below DISPATCH_LEVEL, or a thread ended its rounds above PASSIVE_LEVEL.
  std::atomic<bool> wrong_irql{false};
};

// The holder's turn: long enough that waiters go past spinning and park.
void hold_a_while(Contention& shared, int which) {
  if (KeGetCurrentIrql() != DISPATCH_LEVEL) shared.wrong_irql = true;
  for (int spin = 0; spin < kHoldSpins; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
  ++shared.guarded[which];
}

// One locked increment by thread `index`, through one of the ways to take a spin lock.
using Round = void (*)(Contention& shared, int index);

void spin_lock_round(Contention& shared, int) {
  KIRQL old_irql;
  KeAcquireSpinLock(&shared.locks[0], &old_irql);
  hold_a_while(shared, 0);
  KeReleaseSpinLock(&shared.locks[0], old_irql);
}

void at_dpc_level_round(Contention& shared, int) {
  KIRQL old_irql;
  KeRaiseIrql(DISPATCH_LEVEL, &old_irql);
  KeAcquireSpinLockAtDpcLevel(&shared.locks[0]);
  hold_a_while(shared, 0);
  KeReleaseSpinLockFromDpcLevel(&shared.locks[0]);
  KeLowerIrql(old_irql);
}

void in_stack_queued_round(Contention& shared, int) {
  KLOCK_QUEUE_HANDLE handle;
  KeAcquireInStackQueuedSpinLock(&shared.locks[0], &handle);
  hold_a_while(shared, 0);
  KeReleaseInStackQueuedSpinLock(&handle);
}

// Even threads take the first lock, odd ones the second.
void bucket_sharing_round(Contention& shared, int index) {
  const int which = index % 2;
  PKSPIN_LOCK lock = &shared.locks[which == 0 ? 0 : kSecondLock];
  KIRQL old_irql;
  KeAcquireSpinLock(lock, &old_irql);
  hold_a_while(shared, which);
  KeReleaseSpinLock(lock, old_irql);
}

struct ContentionCase {
  const char* name;
  Round round;
  ULONG64 expected_first;
  ULONG64 expected_second;
};

const ContentionCase kContentionCases[] = {
    {"SpinLock", spin_lock_round, kContendingThreads* kRounds, 0},
    {"AtDpcLevel", at_dpc_level_round, kContendingThreads* kRounds, 0},
    {"InStackQueued", in_stack_queued_round, kContendingThreads* kRounds, 0},
    {"LocksSharingAParkingBucket", bucket_sharing_round, kContendingThreads / 2 * kRounds,
     kContendingThreads / 2 * kRounds},
};

struct Worker {
  Contention* shared;
  Round round;
  int index;
};

void run_rounds(PVOID context) {
  const Worker& worker = *static_cast<Worker*>(context);
  for (int i = 0; i < kRounds; ++i) worker.round(*worker.shared, worker.index);
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) worker.shared->wrong_irql = true;
}

class SpinLockContentionTest : public testing_support::KernelTest,
                               public ::testing::WithParamInterface<std::tuple<ContentionCase, bool>> {
 protected:
  km::control::KernelConfig kernel_config() const override {
    km::control::KernelConfig config;
    config.processors_per_group = {2};
    config.asymmetric_fences = std::get<1>(GetParam());
    return config;
  }
};

TEST_P(SpinLockContentionTest, EveryRoundHoldsTheLockAlone) {
  const ContentionCase& c = std::get<0>(GetParam());
  Contention shared;
  Worker workers[kContendingThreads];
  HANDLE handles[kContendingThreads];
  for (int i = 0; i < kContendingThreads; ++i) {
    workers[i] = {&shared, c.round, i};
    ASSERT_EQ(PsCreateSystemThread(&handles[i], THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, run_rounds, &workers[i]),
              STATUS_SUCCESS);
  }
  for (HANDLE handle : handles) km::testing_support::join_system_thread(handle);
  EXPECT_EQ(shared.guarded[0], c.expected_first);
  EXPECT_EQ(shared.guarded[1], c.expected_second);
  EXPECT_FALSE(shared.wrong_irql) << "held at DISPATCH_LEVEL, and every release restores the IRQL";
  for (const KSPIN_LOCK& lock : shared.locks) EXPECT_EQ(lock, 0u) << "every lock is free again";
}

INSTANTIATE_TEST_SUITE_P(Ways, SpinLockContentionTest,
                         ::testing::Combine(::testing::ValuesIn(kContentionCases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<ContentionCase, bool>>& param_info) {
                           return std::string(std::get<0>(param_info.param).name) +
                                  (std::get<1>(param_info.param) ? "AsymmetricFences" : "SymmetricFences");
                         });

// What the checks catch stays caught on the fast paths.
using SpinLockDeathTest = testing_support::KernelTest;

struct Crossing {
  KSPIN_LOCK first = 0;
  KSPIN_LOCK second = 0;
  std::atomic<int> holding{0};
};

// Takes one lock, waits until the other thread holds the other one, then asks for that one.
void take_in_order(PKSPIN_LOCK mine, PKSPIN_LOCK theirs, Crossing& crossing) {
  KIRQL old_irql;
  KeAcquireSpinLock(mine, &old_irql);
  crossing.holding.fetch_add(1);
  while (crossing.holding.load() < 2) {
  }
  KeAcquireSpinLock(theirs, &old_irql);
}

void take_first_then_second(PVOID context) {
  auto& crossing = *static_cast<Crossing*>(context);
  take_in_order(&crossing.first, &crossing.second, crossing);
}

void take_second_then_first(PVOID context) {
  auto& crossing = *static_cast<Crossing*>(context);
  take_in_order(&crossing.second, &crossing.first, crossing);
}

TEST_F(SpinLockDeathTest, LocksTakenInCrossedOrderAreReportedAsADeadlock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Crossing crossing;
        HANDLE handles[2];
        PsCreateSystemThread(&handles[0], THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, take_first_then_second,
                             &crossing);
        PsCreateSystemThread(&handles[1], THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, take_second_then_first,
                             &crossing);
        km::testing_support::join_system_thread(handles[0]);
      },
      "deadlock(.|\n)*a spin lock(.|\n)*a spin lock");
}

TEST_F(SpinLockDeathTest, ReleaseByAThreadThatDoesNotHoldItStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        KSPIN_LOCK lock = 0;
        KIRQL old_irql;
        KeAcquireSpinLock(&lock, &old_irql);
        std::thread other([&] {
          KIRQL at_passive;
          KeRaiseIrql(DISPATCH_LEVEL, &at_passive);
          KeReleaseSpinLockFromDpcLevel(&lock);
        });
        other.join();
      },
      "released by a thread that does not hold it");
}

}  // namespace
