/*
 * Tests that drive the fixture's virtual clock with advance and run_until_idle, checking that
 * timers, DPCs and delayed threads fire in interrupt-time order, that a timer can be waited on,
 * that a targeted DPC runs on its processor, and that tick count, performance counter, system time
 * and local time agree. Timeline is the shared record: DPC routines and system threads both append
 * to it, so it takes a spin lock, and it stores whole virtual seconds since its own construction,
 * which makes the expected lists plain small numbers.
 */
#include "km/timer.h"

#include <string>
#include <vector>

#include "km/dispatcher.h"
#include "km/irql.h"
#include "km/object.h"
#include "km/spinlock.h"
#include "km/status.h"
#include "km/thread.h"
#include "km/time.h"
#include "testing/kernel/kernel_fixture.h"

namespace {

using platform::seconds;
using TimerTest = testing_support::KernelTest;

// What happened when, in virtual seconds since the test began; written from threads and DPCs.
struct Timeline {
  KSPIN_LOCK lock{};
  // Captured when the Timeline is built, so event times are relative to the test's start rather
  // than the kernel's.
  ULONGLONG start = KeQueryInterruptTime();
  std::vector<std::pair<ULONGLONG, std::string>> events;

  void add(const char* what) {
    KIRQL old_irql;
    KeAcquireSpinLock(&lock, &old_irql);
    // Integer division truncates, so an event at 15.0 s or 15.9 s is both recorded as 15.
    events.emplace_back((KeQueryInterruptTime() - start) / platform::kTimeUnitsPerSecond, what);
    KeReleaseSpinLock(&lock, old_irql);
  }
};

void periodic_dpc(PKDPC, PVOID context, PVOID, PVOID) {
  // Timer DPCs are expected to run at DISPATCH_LEVEL.
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  static_cast<Timeline*>(context)->add("timer");
}

void one_shot_dpc(PKDPC, PVOID context, PVOID, PVOID) { static_cast<Timeline*>(context)->add("dpc"); }

void sleep_46_seconds(PVOID context) {
  LARGE_INTEGER interval;
  // A negative interval is relative: the thread wakes 46 virtual seconds from now.
  interval.QuadPart = -seconds(46);
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
  static_cast<Timeline*>(context)->add("thread");
}

TEST_F(TimerTest, ThreadsTimersAndDpcsRunInTimeOrder) {
  Timeline timeline;
  KTIMER periodic;
  KDPC periodic_call;
  KeInitializeTimer(&periodic);
  KeInitializeDpc(&periodic_call, periodic_dpc, &timeline);
  LARGE_INTEGER due;
  due.QuadPart = -seconds(15);
  // FALSE because the timer was not set before; with a 15000 ms period it fires at 15, 30 and 45 s
  // within the 50 s advanced below.
  EXPECT_FALSE(KeSetTimerEx(&periodic, due, 15000, &periodic_call));

  KTIMER one_shot;
  KDPC one_shot_call;
  KeInitializeTimer(&one_shot);
  KeInitializeDpc(&one_shot_call, one_shot_dpc, &timeline);
  due.QuadPart = -seconds(40);
  KeSetTimer(&one_shot, due, &one_shot_call);

  HANDLE thread;
  ASSERT_EQ(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, sleep_46_seconds, &timeline),
            STATUS_SUCCESS);
  advance(seconds(50));
  // The periodic timer re-armed itself after 45 s, so it is still set and cancelling reports TRUE.
  EXPECT_TRUE(KeCancelTimer(&periodic));
  // The one-shot timer already fired at 40 s, so nothing is left to cancel.
  EXPECT_FALSE(KeCancelTimer(&one_shot));
  ZwClose(thread);

  std::vector<std::pair<ULONGLONG, std::string>> expected = {
      {15, "timer"}, {30, "timer"}, {40, "dpc"}, {45, "timer"}, {46, "thread"}};
  EXPECT_EQ(timeline.events, expected);
}

TEST_F(TimerTest, TimerIsADispatcherObject) {
  KTIMER timer;
  KeInitializeTimerEx(&timer, SynchronizationTimer);
  LARGE_INTEGER due;
  KeQuerySystemTime(&due);
  // A positive due time is absolute system time, here 3 s after now.
  due.QuadPart += seconds(3);  // absolute
  KeSetTimer(&timer, due, nullptr);
  EXPECT_FALSE(KeReadStateTimer(&timer));
  ULONGLONG before = KeQueryInterruptTime();
  EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
  // The wait itself moves the virtual clock, by exactly the 3 s until the due time.
  EXPECT_EQ(KeQueryInterruptTime() - before, static_cast<ULONGLONG>(seconds(3)));
  EXPECT_FALSE(KeReadStateTimer(&timer)) << "a synchronization timer resets when a wait takes it";
}

TEST_F(TimerTest, TargetedDpcRunsOnItsProcessor) {
  struct Seen {
    // 99 is a sentinel, so a DPC that never ran fails the final check.
    ULONG processor = 99;
    KEVENT done;
  } seen;
  KeInitializeEvent(&seen.done, NotificationEvent, FALSE);
  KDPC dpc;
  KeInitializeDpc(
      &dpc,
      [](PKDPC, PVOID context, PVOID, PVOID) {
        auto* s = static_cast<Seen*>(context);
        s->processor = KeGetCurrentProcessorNumberEx(nullptr);
        KeSetEvent(&s->done, 0, FALSE);
      },
      &seen);
  PROCESSOR_NUMBER target{0, 3, 0};
  ASSERT_EQ(KeSetTargetProcessorDpcEx(&dpc, &target), STATUS_SUCCESS);
  EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
  KeWaitForSingleObject(&seen.done, Executive, KernelMode, FALSE, nullptr);
  // Waits until the DPC routine has returned, since it touches the stack-held Seen.
  KeFlushQueuedDpcs();
  EXPECT_EQ(seen.processor, 3u);
}

// A kernel started with another tick length counts ticks in it.
class LongTickTimerTest : public TimerTest {
 protected:
  km::control::KernelConfig kernel_config() const override {
    km::control::KernelConfig config;
    config.time_increment = 100000;  // 10 ms
    return config;
  }
};

TEST_F(LongTickTimerTest, TicksFollowTheConfiguredIncrement) {
  EXPECT_EQ(KeQueryTimeIncrement(), 100000u);
  LARGE_INTEGER before, after;
  KeQueryTickCount(&before);
  advance(seconds(1));
  KeQueryTickCount(&after);
  // One second is 10,000,000 time units; divided by a 100000 increment that gives 100 ticks.
  EXPECT_EQ(after.QuadPart - before.QuadPart, 100);
  EXPECT_EQ(after.QuadPart, static_cast<LONGLONG>(KeQueryInterruptTime() / 100000));
}

TEST_F(TimerTest, ClockQueriesAgree) {
  LARGE_INTEGER system_before, ticks, frequency;
  KeQuerySystemTime(&system_before);
  EXPECT_EQ(system_before.QuadPart, platform::kDefaultSystemTimeAtStart);
  // The default increment, used when the kernel config sets none.
  EXPECT_EQ(KeQueryTimeIncrement(), 156250u);
  advance(seconds(1));
  KeQueryTickCount(&ticks);
  EXPECT_EQ(ticks.QuadPart, static_cast<LONGLONG>(KeQueryInterruptTime() / 156250));
  LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
  EXPECT_EQ(frequency.QuadPart, 10'000'000);
  EXPECT_EQ(counter.QuadPart, static_cast<LONGLONG>(KeQueryInterruptTime()));
  LARGE_INTEGER system_after, local;
  KeQuerySystemTime(&system_after);
  EXPECT_EQ(system_after.QuadPart - system_before.QuadPart, seconds(1));
  // The bias is subtracted, so -60 minutes gives local = system + 3600 s.
  platform::scheduler().set_time_zone_bias_minutes(-60);  // one hour east of UTC
  ExSystemTimeToLocalTime(&system_after, &local);
  EXPECT_EQ(local.QuadPart - system_after.QuadPart, seconds(3600));
}

}  // namespace
