// Kernel mutexes: ownership and its count, waits with and without time-out, polls at
// DISPATCH_LEVEL, hand-over between threads, and alerts that end a user-mode wait without the
// mutex.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "km/bugcheck.h"
#include "km/control/process.h"
#include "km/dispatcher.h"
#include "km/irql.h"
#include "km/status.h"
#include "km/thread.h"
#include "km/time.h"
#include "testing/kernel/background_thread.h"
#include "testing/kernel/kernel_fixture.h"
#include "testing/kernel/process_fixtures.h"

namespace {

using platform::milliseconds;
using platform::seconds;
using testing_support::BackgroundThread;
using testing_support::TestProcess;

LARGE_INTEGER mutex_wait_timeout(platform::Time duration) {
  LARGE_INTEGER value;
  value.QuadPart = -duration;
  return value;
}

NTSTATUS wait_for_mutex(KMUTEX& mutex, PLARGE_INTEGER timeout = nullptr) {
  return KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, timeout);
}

NTSTATUS poll_mutex(KMUTEX& mutex) {
  LARGE_INTEGER zero{};
  return wait_for_mutex(mutex, &zero);
}

// Another thread that takes a mutex and holds it until let go.
class OtherHolder {
 public:
  explicit OtherHolder(KMUTEX& mutex) : mutex_(mutex) {
    KeInitializeEvent(&release_, NotificationEvent, FALSE);
    thread_ = std::make_unique<BackgroundThread>([this] {
      EXPECT_EQ(wait_for_mutex(mutex_), STATUS_WAIT_0);
      KeWaitForSingleObject(&release_, Executive, KernelMode, FALSE, nullptr);
      KeReleaseMutex(&mutex_, FALSE);
    });
  }

  void let_go() {
    KeSetEvent(&release_, 0, FALSE);
    thread_->join();
  }

 private:
  KMUTEX& mutex_;
  KEVENT release_;
  std::unique_ptr<BackgroundThread> thread_;
};

class MutexTest : public testing_support::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    KeInitializeMutex(&mutex_, 0);
  }

  KMUTEX mutex_{};
};

// One thread's calls on one mutex in turn: the state counts down from 1 with each acquisition and
// back with each release, which returns the state it found.
struct MutexStep {
  enum class Call { Wait, Poll, TimedWait, Release } call;
  LONG result;  // the wait's status, or the release's previous state
  LONG state_after;
};

struct MutexSequenceCase {
  const char* name;
  std::vector<MutexStep> steps;
};

class MutexSequenceTest : public MutexTest, public ::testing::WithParamInterface<MutexSequenceCase> {};

TEST_P(MutexSequenceTest, StateAndResults) {
  EXPECT_EQ(KeReadStateMutex(&mutex_), 1) << "a new mutex is free";
  int index = 0;
  for (const MutexStep& step : GetParam().steps) {
    LONG result = 0;
    switch (step.call) {
      case MutexStep::Call::Wait:
        result = wait_for_mutex(mutex_);
        break;
      case MutexStep::Call::Poll:
        result = poll_mutex(mutex_);
        break;
      case MutexStep::Call::TimedWait: {
        LARGE_INTEGER timeout = mutex_wait_timeout(seconds(1));
        result = wait_for_mutex(mutex_, &timeout);
        break;
      }
      case MutexStep::Call::Release:
        result = KeReleaseMutex(&mutex_, FALSE);
        break;
    }
    EXPECT_EQ(result, step.result) << "step " << index;
    EXPECT_EQ(KeReadStateMutex(&mutex_), step.state_after) << "step " << index;
    ++index;
  }
  EXPECT_EQ(KeReadStateMutex(&mutex_), 1) << "every case ends with the mutex free";
}

using MutexCall = MutexStep::Call;

INSTANTIATE_TEST_SUITE_P(
    Cases, MutexSequenceTest,
    ::testing::Values(
        MutexSequenceCase{"TakenAndReleasedOnce", {{MutexCall::Wait, STATUS_WAIT_0, 0}, {MutexCall::Release, 0, 1}}},
        // The owner's waits never block, whatever their time-out.
        MutexSequenceCase{"RecursiveForItsOwner",
                          {{MutexCall::Wait, STATUS_WAIT_0, 0},
                           {MutexCall::Wait, STATUS_WAIT_0, -1},
                           {MutexCall::TimedWait, STATUS_WAIT_0, -2},
                           {MutexCall::Poll, STATUS_WAIT_0, -3},
                           {MutexCall::Release, -3, -2},
                           {MutexCall::Release, -2, -1},
                           {MutexCall::Release, -1, 0},
                           {MutexCall::Release, 0, 1}}},
        MutexSequenceCase{"APollTakesAFreeMutex", {{MutexCall::Poll, STATUS_WAIT_0, 0}, {MutexCall::Release, 0, 1}}},
        // Freed, it is taken afresh: the count starts again at one.
        MutexSequenceCase{"TakenAgainAfterItsRelease",
                          {{MutexCall::TimedWait, STATUS_WAIT_0, 0},
                           {MutexCall::Release, 0, 1},
                           {MutexCall::Wait, STATUS_WAIT_0, 0},
                           {MutexCall::Release, 0, 1}}}),
    [](const ::testing::TestParamInfo<MutexSequenceCase>& param_info) { return std::string(param_info.param.name); });

TEST_F(MutexTest, TheOwnerIsTheThreadWhoseWaitTookIt) {
  EXPECT_EQ(mutex_.OwnerThread, nullptr);
  ASSERT_EQ(wait_for_mutex(mutex_), STATUS_WAIT_0);
  EXPECT_EQ(mutex_.OwnerThread, KeGetCurrentThread());
  KeReleaseMutex(&mutex_, FALSE);
  EXPECT_EQ(mutex_.OwnerThread, nullptr);
}

// A mutex among other objects: its owner finds it available, so a wait for any object ends at it
// unless an object before it is signalled, and a wait for all needs only the others.
struct MutexMultipleCase {
  const char* name;
  WAIT_TYPE type;
  bool owned;            // the test thread owns the mutex before the wait
  bool event_signalled;  // the synchronization event listed before the mutex
  NTSTATUS status;       // with a one-second time-out
  LONG state_after;      // the mutex's
  LONG event_state_after;
};

class MutexMultipleTest : public MutexTest, public ::testing::WithParamInterface<MutexMultipleCase> {};

TEST_P(MutexMultipleTest, WaitsWithOtherObjects) {
  const MutexMultipleCase& c = GetParam();
  KEVENT event;
  KeInitializeEvent(&event, SynchronizationEvent, c.event_signalled);
  if (c.owned) {
    ASSERT_EQ(wait_for_mutex(mutex_), STATUS_WAIT_0);
  }
  PVOID objects[] = {&event, &mutex_};
  LARGE_INTEGER timeout = mutex_wait_timeout(seconds(1));
  const ULONGLONG before = KeQueryInterruptTime();
  EXPECT_EQ(KeWaitForMultipleObjects(2, objects, c.type, Executive, KernelMode, FALSE, &timeout, nullptr), c.status);
  EXPECT_EQ(KeQueryInterruptTime() - before, c.status == STATUS_TIMEOUT ? static_cast<ULONGLONG>(seconds(1)) : 0u);
  EXPECT_EQ(KeReadStateMutex(&mutex_), c.state_after);
  EXPECT_EQ(KeReadStateEvent(&event), c.event_state_after);
  while (KeReadStateMutex(&mutex_) < 1) KeReleaseMutex(&mutex_, FALSE);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MutexMultipleTest,
    ::testing::Values(
        MutexMultipleCase{"AnyTakesAFreeMutex", WaitAny, false, false, STATUS_WAIT_1, 0, 0},
        MutexMultipleCase{"AnyTakesTheOwnedMutexAgain", WaitAny, true, false, STATUS_WAIT_1, -1, 0},
        MutexMultipleCase{"AnySignalledObjectBeforeTheMutexComesFirst", WaitAny, true, true, STATUS_WAIT_0, 0, 0},
        MutexMultipleCase{"AllTakesTheEventAndTheFreeMutex", WaitAll, false, true, STATUS_SUCCESS, 0, 0},
        MutexMultipleCase{"AllTakesTheEventAndTheOwnedMutexAgain", WaitAll, true, true, STATUS_SUCCESS, -1, 0},
        MutexMultipleCase{"AllTimesOutWithoutTakingTheFreeMutex", WaitAll, false, false, STATUS_TIMEOUT, 1, 0},
        MutexMultipleCase{"AllTimesOutLeavingTheOwnedMutexAsItWas", WaitAll, true, false, STATUS_TIMEOUT, 0, 0}),
    [](const ::testing::TestParamInfo<MutexMultipleCase>& param_info) { return std::string(param_info.param.name); });

TEST_F(MutexTest, AWaitForAllOfOwnedMutexesCountsEachOnceMore) {
  KMUTEX second;
  KeInitializeMutex(&second, 0);
  ASSERT_EQ(wait_for_mutex(mutex_), STATUS_WAIT_0);
  ASSERT_EQ(wait_for_mutex(second), STATUS_WAIT_0);
  PVOID objects[] = {&mutex_, &second};
  EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, nullptr, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateMutex(&mutex_), -1);
  EXPECT_EQ(KeReadStateMutex(&second), -1);
  for (KMUTEX* mutex : {&mutex_, &second}) {
    EXPECT_EQ(KeReleaseMutex(mutex, FALSE), -1);
    EXPECT_EQ(KeReleaseMutex(mutex, FALSE), 0);
  }
}

// At DISPATCH_LEVEL a zero time-out polls: it takes a free mutex, counts the owner's once more and
// fails on a mutex another thread holds; the releases may come at DISPATCH_LEVEL too.
TEST_F(MutexTest, PollsAtDispatchLevel) {
  KMUTEX other;
  KeInitializeMutex(&other, 0);
  OtherHolder holder(other);
  run_until_idle();

  KIRQL old_irql;
  KeRaiseIrql(DISPATCH_LEVEL, &old_irql);
  const ULONGLONG before = KeQueryInterruptTime();
  NTSTATUS first = poll_mutex(mutex_);
  NTSTATUS again = poll_mutex(mutex_);
  LONG state = KeReadStateMutex(&mutex_);
  NTSTATUS held = poll_mutex(other);
  LONG releases[] = {KeReleaseMutex(&mutex_, FALSE), KeReleaseMutex(&mutex_, FALSE)};
  KeLowerIrql(old_irql);

  EXPECT_EQ(first, STATUS_WAIT_0);
  EXPECT_EQ(again, STATUS_WAIT_0);
  EXPECT_EQ(state, -1);
  EXPECT_EQ(held, STATUS_TIMEOUT);
  EXPECT_EQ(releases[0], -1);
  EXPECT_EQ(releases[1], 0);
  EXPECT_EQ(KeQueryInterruptTime(), before) << "polls take no time";
  EXPECT_EQ(KeReadStateMutex(&other), 0) << "still the other thread's";
  holder.let_go();
  EXPECT_EQ(KeReadStateMutex(&other), 1);
}

// The other side of the hand-over: a second thread blocks until the owner has released the mutex
// as often as it took it, and then owns it.
TEST_F(MutexTest, ASecondThreadBlocksUntilTheLastRelease) {
  ASSERT_EQ(wait_for_mutex(mutex_), STATUS_WAIT_0);
  ASSERT_EQ(wait_for_mutex(mutex_), STATUS_WAIT_0);
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  std::atomic<NTSTATUS> status{STATUS_PENDING};
  std::atomic<ULONGLONG> acquired_at{0};
  std::atomic<PKTHREAD> waiter{nullptr};
  BackgroundThread second([&] {
    waiter = KeGetCurrentThread();
    status = wait_for_mutex(mutex_);
    acquired_at = KeQueryInterruptTime();
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    KeReleaseMutex(&mutex_, FALSE);
  });
  advance(seconds(5));
  EXPECT_EQ(status.load(), STATUS_PENDING) << "blocked while the owner holds it";
  EXPECT_EQ(KeReleaseMutex(&mutex_, FALSE), -1);
  run_until_idle();
  EXPECT_EQ(status.load(), STATUS_PENDING) << "the owner still holds it once";
  const ULONGLONG released_at = KeQueryInterruptTime();
  EXPECT_EQ(KeReleaseMutex(&mutex_, FALSE), 0);
  run_until_idle();
  EXPECT_EQ(status.load(), STATUS_WAIT_0);
  EXPECT_EQ(acquired_at.load(), released_at);
  EXPECT_EQ(mutex_.OwnerThread, waiter.load());
  EXPECT_EQ(KeReadStateMutex(&mutex_), 0);
  EXPECT_EQ(poll_mutex(mutex_), STATUS_TIMEOUT) << "no longer the test thread's";
  KeSetEvent(&done, 0, FALSE);
  second.join();
  EXPECT_EQ(KeReadStateMutex(&mutex_), 1);
}

// Waiters are served in the order they came.
TEST_F(MutexTest, WaitersTakeTheMutexInTurn) {
  ASSERT_EQ(wait_for_mutex(mutex_), STATUS_WAIT_0);
  std::atomic<int> next{0};
  std::atomic<int> turns[2] = {-1, -1};
  const auto take_in_turn = [&](int index) {
    return [&, index] {
      EXPECT_EQ(wait_for_mutex(mutex_), STATUS_WAIT_0);
      turns[index] = next.fetch_add(1);
      KeReleaseMutex(&mutex_, FALSE);
    };
  };
  BackgroundThread first(take_in_turn(0));
  run_until_idle();
  BackgroundThread second(take_in_turn(1));
  run_until_idle();
  KeReleaseMutex(&mutex_, FALSE);
  first.join();
  second.join();
  EXPECT_EQ(turns[0].load(), 0);
  EXPECT_EQ(turns[1].load(), 1);
  EXPECT_EQ(KeReadStateMutex(&mutex_), 1);
}

// A wait with a time-out gives up once the time has passed on the virtual clock, leaving the
// mutex with its owner; a later wait takes it once it is released.
TEST_F(MutexTest, AWaitTimesOutWhileAnotherThreadHoldsTheMutex) {
  OtherHolder holder(mutex_);
  run_until_idle();
  const ULONGLONG before = KeQueryInterruptTime();
  LARGE_INTEGER timeout = mutex_wait_timeout(milliseconds(50));
  EXPECT_EQ(wait_for_mutex(mutex_, &timeout), STATUS_TIMEOUT);
  EXPECT_EQ(KeQueryInterruptTime() - before, static_cast<ULONGLONG>(milliseconds(50)));
  EXPECT_EQ(KeReadStateMutex(&mutex_), 0);
  EXPECT_NE(mutex_.OwnerThread, KeGetCurrentThread());
  std::atomic<NTSTATUS> status{STATUS_PENDING};
  BackgroundThread waiter([&] {
    status = wait_for_mutex(mutex_, &timeout);
    if (status == STATUS_WAIT_0) KeReleaseMutex(&mutex_, FALSE);
  });
  advance(milliseconds(20));
  holder.let_go();
  waiter.join();
  EXPECT_EQ(status.load(), STATUS_WAIT_0) << "released within the time-out";
}

// A thread that stops waiting because another object came first does not take the mutex when it
// is released later.
TEST_F(MutexTest, AWaitEndedByAnotherObjectLeavesTheMutexFree) {
  ASSERT_EQ(wait_for_mutex(mutex_), STATUS_WAIT_0);
  KEVENT event;
  KeInitializeEvent(&event, SynchronizationEvent, FALSE);
  std::atomic<NTSTATUS> status{STATUS_PENDING};
  BackgroundThread waiter([&] {
    PVOID objects[] = {&mutex_, &event};
    status = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
  });
  run_until_idle();
  KeSetEvent(&event, 0, FALSE);
  waiter.join();
  EXPECT_EQ(status.load(), STATUS_WAIT_1);
  EXPECT_EQ(KeReleaseMutex(&mutex_, FALSE), 0);
  EXPECT_EQ(KeReadStateMutex(&mutex_), 1);
  EXPECT_EQ(mutex_.OwnerThread, nullptr);
}

// Threads taking the mutex, again while they hold it, and waiting while they do: the work done
// under it is never interleaved, and every update is seen (plain fields, which ThreadSanitizer
// watches).
TEST_F(MutexTest, ConcurrentOwnersNeverOverlap) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 100;
  int inside = 0;
  int overlaps = 0;
  long total = 0;
  std::vector<std::unique_ptr<BackgroundThread>> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(std::make_unique<BackgroundThread>([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        EXPECT_EQ(wait_for_mutex(mutex_), STATUS_WAIT_0);
        overlaps += inside++ != 0 ? 1 : 0;
        EXPECT_EQ(wait_for_mutex(mutex_), STATUS_WAIT_0);
        if ((round + t) % 7 == 0) {
          LARGE_INTEGER interval = mutex_wait_timeout(milliseconds(1));
          KeDelayExecutionThread(KernelMode, FALSE, &interval);
        }
        ++total;
        EXPECT_EQ(KeReleaseMutex(&mutex_, FALSE), -1);
        --inside;
        EXPECT_EQ(KeReleaseMutex(&mutex_, FALSE), 0);
      }
    }));
  }
  for (auto& thread : threads) thread->join();
  EXPECT_EQ(total, kThreads * kRounds);
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(KeReadStateMutex(&mutex_), 1);
}

// A user-mode alertable wait for the mutex, on a process's thread, ends alerted without it: the
// mutex stays with the test thread. Waits that are not alertable, or in kernel mode, go on until
// the release and take the mutex.
struct MutexAlertCase {
  const char* name;
  KPROCESSOR_MODE mode;
  BOOLEAN alertable;
  bool ended_by_alert;
};

class MutexAlertTest : public MutexTest, public ::testing::WithParamInterface<MutexAlertCase> {};

TEST_P(MutexAlertTest, AlertDuringTheWait) {
  const MutexAlertCase& c = GetParam();
  TestProcess process(km::control::ProcessSpec{});
  ASSERT_NE(process.get(), nullptr);
  ASSERT_EQ(wait_for_mutex(mutex_), STATUS_WAIT_0);
  std::atomic<NTSTATUS> status{STATUS_PENDING};
  std::atomic<bool> owned_after{false};
  BackgroundThread user([&] {
    EXPECT_TRUE(km::control::run_in_process(process.get(), [&] {
      status = KeWaitForSingleObject(&mutex_, UserRequest, c.mode, c.alertable, nullptr);
      owned_after = mutex_.OwnerThread == KeGetCurrentThread();
      if (status == STATUS_WAIT_0) KeReleaseMutex(&mutex_, FALSE);
    }));
  });
  advance(seconds(1));
  ASSERT_TRUE(km::control::alert_thread(process.get(), 0));
  run_until_idle();
  if (c.ended_by_alert) {
    EXPECT_EQ(status.load(), STATUS_ALERTED);
    EXPECT_FALSE(owned_after.load());
    EXPECT_EQ(mutex_.OwnerThread, KeGetCurrentThread()) << "the mutex stays with its owner";
    EXPECT_EQ(KeReadStateMutex(&mutex_), 0);
  } else {
    EXPECT_EQ(status.load(), STATUS_PENDING) << "the alert does not end this wait";
  }
  EXPECT_EQ(KeReleaseMutex(&mutex_, FALSE), 0);
  user.join();
  if (!c.ended_by_alert) {
    EXPECT_EQ(status.load(), STATUS_WAIT_0);
    EXPECT_TRUE(owned_after.load());
  }
  EXPECT_EQ(KeReadStateMutex(&mutex_), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, MutexAlertTest,
                         ::testing::Values(MutexAlertCase{"UserModeAlertable", UserMode, TRUE, true},
                                           MutexAlertCase{"UserModeNotAlertable", UserMode, FALSE, false},
                                           MutexAlertCase{"KernelModeAlertable", KernelMode, TRUE, false},
                                           MutexAlertCase{"KernelModeNotAlertable", KernelMode, FALSE, false}),
                         [](const ::testing::TestParamInfo<MutexAlertCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

// An alert made while the mutex is free does not keep the thread from it: the free mutex comes
// first, and the alert waits for the next alertable user-mode wait.
TEST_F(MutexTest, AFreeMutexComesBeforeAPendingAlert) {
  TestProcess process(km::control::ProcessSpec{});
  ASSERT_NE(process.get(), nullptr);
  ASSERT_TRUE(km::control::alert_thread(process.get(), 0));
  NTSTATUS statuses[2] = {STATUS_PENDING, STATUS_PENDING};
  ASSERT_TRUE(km::control::run_in_process(process.get(), [&] {
    statuses[0] = KeWaitForSingleObject(&mutex_, UserRequest, UserMode, TRUE, nullptr);
    KeReleaseMutex(&mutex_, FALSE);
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    statuses[1] = KeWaitForSingleObject(&never, UserRequest, UserMode, TRUE, nullptr);
  }));
  EXPECT_EQ(statuses[0], STATUS_WAIT_0);
  EXPECT_EQ(statuses[1], STATUS_ALERTED);
  EXPECT_EQ(KeReadStateMutex(&mutex_), 1);
}

using MutexDeathTest = MutexTest;

TEST_F(MutexDeathTest, AReleaseByAThreadThatDoesNotOwnItStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(KeReleaseMutex(&mutex_, FALSE),
               "STOP: 0x00000011(.|\n)*kernel mutex released by a thread that does not own it");
  EXPECT_DEATH(
      {
        BackgroundThread owner([this] { wait_for_mutex(mutex_); });
        owner.join();
        KeReleaseMutex(&mutex_, FALSE);
      },
      "STOP: 0x00000011(.|\n)*kernel mutex released by a thread that does not own it");
}

TEST_F(MutexDeathTest, AWaitWithATimeOutAtDispatchLevelStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        KIRQL old_irql;
        KeRaiseIrql(DISPATCH_LEVEL, &old_irql);
        LARGE_INTEGER timeout = mutex_wait_timeout(milliseconds(50));
        wait_for_mutex(mutex_, &timeout);
      },
      "KeWaitForSingleObject with a non-zero time-out at DISPATCH_LEVEL or above");
}

}  // namespace
