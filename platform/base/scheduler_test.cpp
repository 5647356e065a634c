/*
 * Tests a process-wide scheduler, reached through scheduler(), that keeps a virtual or wall clock,
 * fires timed callbacks, tracks the threads it knows and blocks them on waitable objects. Each
 * fixture test starts it with watchdog_seconds set to 0 and adopts the test thread, then retires
 * that thread and expects stop() to return zero. schedule() and cancel() take the Locked token
 * that with_lock() hands to its lambda, and with_lock() returns whatever that lambda returns.
 * Spawned bodies run on OS threads the scheduler keeps for reuse, so run_spawned() stops and
 * restarts the scheduler between bodies.
 */
#include "base/scheduler.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/support/scratch.h"

namespace platform {
namespace {

class SchedulerTest : public ::testing::Test {
 protected:
  // The test thread is adopted after the start, so its waits, sleeps and advances are made by a
  // thread the scheduler knows.
  void SetUp() override {
    SchedulerConfig config;
    config.watchdog_seconds = 0;
    scheduler().start(config);
    scheduler().adopt_current_thread("test");
  }
  // The test thread is retired before stop(), and every fixture test expects stop() to report
  // zero.
  void TearDown() override {
    scheduler().retire_current_thread();
    EXPECT_EQ(scheduler().stop(), 0u);
  }

  Time now() const { return scheduler().interrupt_time(); }
};

// Collects labelled events, each paired with the interrupt time when it was added; the mutex
// guards events against bodies that add from their own OS threads.
struct Recorder {
  std::mutex mutex;
  std::vector<std::pair<Time, std::string>> events;
  void add(std::string what) {
    std::lock_guard lock(mutex);
    events.emplace_back(scheduler().interrupt_time(), std::move(what));
  }
};

// In virtual mode two reads with nothing in between give the same time, and advance() moves the
// clock by exactly the amount asked.
TEST_F(SchedulerTest, TimeStandsStillUntilTheTestWaits) {
  Time start = now();
  EXPECT_EQ(now(), start);
  scheduler().advance(seconds(46));
  EXPECT_EQ(now(), start + seconds(46));
}

// A start sets the clock back and drops the deadlines; the count of starts tells a reader so.
TEST_F(SchedulerTest, AStartIsCountedAndDropsWhatWasScheduled) {
  bool fired = false;
  auto mark = [](void* context, const Locked&) { *static_cast<bool*>(context) = true; };
  // Moving 5 s first puts the deadline at the old start + 6 s, so the reset to
  // interrupt_time_at_start shows, and the later 10 s advance would pass that deadline if it had
  // survived the restart.
  scheduler().advance(seconds(5));
  scheduler().with_lock([&](const Locked& locked) { scheduler().schedule(now() + seconds(1), mark, &fired, locked); });
  // starts() is static, so it can be read across the restart below.
  const uint32_t before = Scheduler::starts();
  SchedulerConfig config;
  config.watchdog_seconds = 0;
  scheduler().start(config);
  EXPECT_EQ(Scheduler::starts(), before + 1);
  EXPECT_EQ(now(), config.clock.interrupt_time_at_start);
  scheduler().advance(seconds(10));
  EXPECT_FALSE(fired);
}

// Callbacks due by the end of an advance fire during it and see the clock at their own deadline,
// not at the end of the advance; the two with equal deadlines fire in the order they were
// scheduled.
TEST_F(SchedulerTest, CallbacksFireInTimeOrderWhileTimeAdvances) {
  Recorder recorder;
  Time start = now();
  struct Call {
    Recorder* recorder;
    std::string name;
  };
  Call late{&recorder, "late"}, early{&recorder, "early"}, same_time{&recorder, "same time"};
  auto record = [](void* context, const Locked&) {
    auto* call = static_cast<Call*>(context);
    call->recorder->events.emplace_back(scheduler().interrupt_time(), call->name);
  };
  scheduler().with_lock([&](const Locked& locked) {
    scheduler().schedule(start + seconds(30), record, &late, locked);
    scheduler().schedule(start + seconds(10), record, &early, locked);
    scheduler().schedule(start + seconds(10), record, &same_time, locked);
  });
  // 20 s covers the two deadlines at +10 s but not the one at +30 s, which fires only in the
  // second advance.
  scheduler().advance(seconds(20));
  ASSERT_EQ(recorder.events.size(), 2u);
  EXPECT_EQ(recorder.events[0], std::make_pair(start + seconds(10), std::string("early")));
  EXPECT_EQ(recorder.events[1], std::make_pair(start + seconds(10), std::string("same time")));
  scheduler().advance(seconds(20));
  ASSERT_EQ(recorder.events.size(), 3u);
  EXPECT_EQ(recorder.events[2], std::make_pair(start + seconds(30), std::string("late")));
}

TEST_F(SchedulerTest, CancelledCallbackDoesNotFire) {
  bool fired = false;
  // schedule() returns an id, and with_lock() passes it out for cancel() to use.
  uint64_t id = scheduler().with_lock([&](const Locked& locked) {
    return scheduler().schedule(
        now() + seconds(1), [](void* flag, const Locked&) { *static_cast<bool*>(flag) = true; }, &fired, locked);
  });
  // The first cancel of the id returns true and a second returns false, so a cancelled id cannot
  // be cancelled twice.
  EXPECT_TRUE(scheduler().with_lock([&](const Locked& locked) { return scheduler().cancel(id, locked); }));
  EXPECT_FALSE(scheduler().with_lock([&](const Locked& locked) { return scheduler().cancel(id, locked); }));
  scheduler().advance(seconds(2));
  EXPECT_FALSE(fired);
}

// Sleepers spawned in the order 3, 1, 2 wake in deadline order, each at its exact virtual time;
// one 5 s advance covers all three deadlines.
TEST_F(SchedulerTest, SpawnedThreadsTimedWaitsWakeInOrder) {
  Recorder recorder;
  Time start = now();
  for (int delay : {3, 1, 2}) {
    scheduler().spawn("sleeper", [&recorder, delay, start] {
      scheduler().sleep_until(start + seconds(delay), "sleep");
      recorder.add(std::to_string(delay));
    });
  }
  scheduler().advance(seconds(5));
  ASSERT_EQ(recorder.events.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(recorder.events[i].first, start + seconds(i + 1));
    EXPECT_EQ(recorder.events[i].second, std::to_string(i + 1));
  }
}

// A synchronization object starting at 0 lets no waiter through; each set() releases one waiter
// and puts the state back to 0, so two more sets release the other two.
TEST_F(SchedulerTest, SynchronizationObjectReleasesOneWaiterPerSignal) {
  Waitable event{};
  init_waitable(event, WaitableKind::Synchronization, 0);
  std::atomic<int> released{0};
  for (int i = 0; i < 3; ++i) {
    scheduler().spawn("waiter", [&] {
      Waitable* object = &event;
      scheduler().wait({&object, 1}, WaitType::Any, Timeout::infinite(), "event");
      released.fetch_add(1);
    });
  }
  // run_until_idle() lets the spawned waiters reach their waits before the count is checked.
  scheduler().run_until_idle();
  EXPECT_EQ(released.load(), 0);
  scheduler().set(event);
  scheduler().run_until_idle();
  EXPECT_EQ(released.load(), 1);
  EXPECT_EQ(Scheduler::read_state(event), 0);
  scheduler().set(event);
  scheduler().set(event);
  scheduler().run_until_idle();
  EXPECT_EQ(released.load(), 3);
}

// With Any, wait() returns the index of a signalled object, here 1 for b; with All it times out
// until a is set too, and then it returns 0.
TEST_F(SchedulerTest, WaitResults) {
  Waitable a{}, b{};
  init_waitable(a, WaitableKind::Notification, 0);
  init_waitable(b, WaitableKind::Notification, 1);
  Waitable* both[] = {&a, &b};
  EXPECT_EQ(scheduler().wait(both, WaitType::Any, Timeout::poll(), "any"), 1);
  EXPECT_EQ(scheduler().wait(both, WaitType::All, Timeout::poll(), "all"), kWaitTimedOut);
  Time start = now();
  // A timed wait that fails moves the virtual clock to its deadline, exactly 5 s on.
  EXPECT_EQ(scheduler().wait(both, WaitType::All, Timeout::at(start + seconds(5)), "all"), kWaitTimedOut);
  EXPECT_EQ(now(), start + seconds(5));
  scheduler().set(a);
  EXPECT_EQ(scheduler().wait(both, WaitType::All, Timeout::poll(), "all"), 0);
}

// A count of 2 lets two polls through and the third times out; the release is made when the count
// has dropped to zero, and the test expects 0 back from it.
TEST_F(SchedulerTest, SemaphoreCountsReleases) {
  Waitable semaphore{};
  init_waitable(semaphore, WaitableKind::Semaphore, 2);
  Waitable* object = &semaphore;
  EXPECT_EQ(scheduler().wait({&object, 1}, WaitType::Any, Timeout::poll(), "s"), 0);
  EXPECT_EQ(scheduler().wait({&object, 1}, WaitType::Any, Timeout::poll(), "s"), 0);
  EXPECT_EQ(scheduler().wait({&object, 1}, WaitType::Any, Timeout::poll(), "s"), kWaitTimedOut);
  EXPECT_EQ(scheduler().release_semaphore(semaphore, 1), 0);
  EXPECT_EQ(scheduler().wait({&object, 1}, WaitType::Any, Timeout::poll(), "s"), 0);
}

TEST_F(SchedulerTest, ParkedThreadRunsAfterUnpark) {
  std::atomic<bool> blocked{true};
  std::atomic<bool> done{false};
  // The loop tests the flag again after every wake-up; park() takes the flag's address as its key
  // and a predicate it rechecks.
  scheduler().spawn("parker", [&] {
    while (blocked.load())
      scheduler().park(
          &blocked, [&] { return blocked.load(); }, "flag");
    done = true;
  });
  scheduler().run_until_idle();
  EXPECT_FALSE(done.load());
  blocked = false;
  // unpark_all() wakes what is parked on that key; the flag is cleared first so the woken thread
  // leaves its loop.
  scheduler().unpark_all(&blocked);
  scheduler().run_until_idle();
  EXPECT_TRUE(done.load());
}

// Retiring with &ended signals that object, so the test thread's infinite wait returns 0 and is
// not reported as a deadlock.
TEST_F(SchedulerTest, ThreadExitSignalsInTheSameStep) {
  Waitable ended{};
  init_waitable(ended, WaitableKind::Notification, 0);
  scheduler().spawn("short", [&] { scheduler().retire_current_thread(&ended); });
  Waitable* object = &ended;
  EXPECT_EQ(scheduler().wait({&object, 1}, WaitType::Any, Timeout::infinite(), "end"), 0);
}

// Spawns `body` (its captures go with the spawned body), which retires its thread with the
// object it is given; waits for that and then until the body's OS thread is back waiting for the
// next body (stop() waits for that, as it would for a join); then starts the clock again.
template <typename Body>
uint64_t run_spawned(Body body) {
  // ended lives in this frame and the body holds it by reference, which stays valid because the
  // function waits for ended before it returns.
  Waitable ended{};
  init_waitable(ended, WaitableKind::Notification, 0);
  const uint64_t id = scheduler().spawn("body", [&ended, body = std::move(body)] { body(ended); });
  Waitable* object = &ended;
  EXPECT_EQ(scheduler().wait({&object, 1}, WaitType::Any, Timeout::infinite(), "body's end"), 0);
  EXPECT_EQ(scheduler().stop(), 0u);
  SchedulerConfig config;
  // The restart uses the same config as SetUp, so the next body meets the scheduler as a fixture
  // test does.
  config.watchdog_seconds = 0;
  scheduler().start(config);
  return id;
}

// A body that has ended leaves its OS thread for the next one; each body is a thread of its own
// to the scheduler, and the waiting OS thread is not one it knows, so time moves without it.
TEST_F(SchedulerTest, ABodyRunsOnTheOsThreadAnEndedBodyLeft) {
  struct Seen {
    std::thread::id os_thread;
    uint64_t id = 0;
  };
  Seen first;
  Seen second;
  // Builds a body that records its OS thread and its scheduler thread id and then retires.
  auto note = [](Seen& seen) {
    return [&seen](Waitable& ended) {
      seen.os_thread = std::this_thread::get_id();
      seen.id = scheduler().current_thread_id();
      scheduler().retire_current_thread(&ended);
    };
  };
  const uint64_t first_id = run_spawned(note(first));
  const uint64_t second_id = run_spawned(note(second));
  EXPECT_EQ(second.os_thread, first.os_thread);
  EXPECT_NE(second_id, first_id);
  EXPECT_EQ(first.id, first_id);
  EXPECT_EQ(second.id, second_id);
  // After both bodies only one thread is known, and the following advance moves time with no body
  // waiting.
  EXPECT_EQ(scheduler().known_thread_count(), 1u);
  const Time start = now();
  scheduler().advance(seconds(5));
  EXPECT_EQ(now(), start + seconds(5));
}

thread_local int per_thread_value = 0;
std::atomic<int> hook_runs{0};

// A body-end hook: it resets the thread-local value and counts how many times it has run.
void forget_per_thread_value() {
  per_thread_value = 0;
  hook_runs.fetch_add(1);
}

// Makes the calling thread known again as it goes, as a body's capture might.
struct AdoptsAtItsEnd {
  ~AdoptsAtItsEnd() { scheduler().adopt_current_thread("adopted by a capture's end"); }
};

// The hooks run after every body on its OS thread, where a thread's end would run its
// thread-local destructors, so the next body sees what a new thread would; a body that made its
// thread known again after retiring, itself or through its captures, leaves nothing known behind.
TEST_F(SchedulerTest, EachBodyStartsAsOnANewThread) {
  scheduler().add_body_end_hook(&forget_per_thread_value);
  scheduler().add_body_end_hook(&forget_per_thread_value);  // once only
  const int runs = hook_runs.load();
  int seen = -1;
  run_spawned([](Waitable& ended) {
    per_thread_value = 5;
    scheduler().retire_current_thread(&ended);
  });
  // The first body left 5 on the same OS thread, so reading 0 here shows the hook ran in between.
  run_spawned([&](Waitable& ended) {
    seen = per_thread_value;
    scheduler().retire_current_thread(&ended);
    scheduler().adopt_current_thread("adopted after its end");
  });
  // The capture's destructor runs when the body is dropped, after its retire, and adopts the
  // thread again.
  run_spawned([adopts = std::make_shared<AdoptsAtItsEnd>()](Waitable& ended) {
    scheduler().retire_current_thread(&ended);
  });
  EXPECT_EQ(seen, 0);
  // Three bodies with the hook added twice give three runs, not six.
  EXPECT_EQ(hook_runs.load(), runs + 3);
  EXPECT_EQ(scheduler().known_thread_count(), 1u);
  bool known = false;
  // A fresh body is known while it runs, even though the earlier bodies' late adoptions were
  // dropped.
  run_spawned([&](Waitable& ended) {
    known = scheduler().current_thread_known();
    scheduler().retire_current_thread(&ended);
  });
  EXPECT_TRUE(known);
}

// A child made by fork() has none of its parent's OS threads: its bodies get threads of its own.
// Should the child hand one to a thread it lacks, its watchdog stops it.
TEST_F(SchedulerTest, AForkedChildRunsBodiesOnThreadsOfItsOwn) {
  // Leaves one OS thread waiting in the parent before the fork.
  run_spawned([](Waitable& ended) { scheduler().retire_current_thread(&ended); });  // one waits now
  // The child starts the scheduler itself, with a live watchdog, and reports success only if its
  // body ran and its wait returned 0.
  const pid_t child = testing_support::start_child([] {
    SchedulerConfig config;
    config.watchdog_seconds = 10;
    scheduler().start(config);
    bool ran = false;
    Waitable ended{};
    init_waitable(ended, WaitableKind::Notification, 0);
    scheduler().spawn("child's body", [&] {
      ran = true;
      scheduler().retire_current_thread(&ended);
    });
    Waitable* object = &ended;
    return scheduler().wait({&object, 1}, WaitType::Any, Timeout::infinite(), "child's body") == 0 && ran;
  });
  testing_support::expect_child_succeeded(child);
}

using SchedulerDeathTest = SchedulerTest;

TEST_F(SchedulerDeathTest, DeadlockIsReportedWithEveryThreadsWait) {
  // The threadsafe style runs the death statement in a freshly executed copy of the test binary,
  // which gtest advises when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Waitable never{};
        init_waitable(never, WaitableKind::Notification, 0);
        scheduler().spawn("stuck worker", [&] {
          Waitable* object = &never;
          scheduler().wait({&object, 1}, WaitType::Any, Timeout::infinite(), "worker wait");
        });
        Waitable* object = &never;
        scheduler().wait({&object, 1}, WaitType::Any, Timeout::infinite(), "test wait");
      },
      "deadlock: every thread waits and nothing is scheduled(.|\n)*'stuck worker': waits in worker wait");
}

// On Linux each entry under /proc/self/task is one OS thread of this process.
size_t os_thread_count() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// The watchdog's OS thread outlives a stop: the next start arms it again instead of starting another.
TEST(SchedulerWatchdogTest, AStartArmsTheThreadAnEarlierStartLeft) {
  // The first start and stop leave the watchdog thread behind, so the baseline count includes it
  // and the three later rounds must not add to it.
  SchedulerConfig config;
  config.watchdog_seconds = 60;
  scheduler().start(config);
  EXPECT_EQ(scheduler().stop(), 0u);
  const size_t threads = os_thread_count();
  for (int round = 0; round < 3; ++round) {
    scheduler().start(config);
    EXPECT_EQ(os_thread_count(), threads);
    EXPECT_EQ(scheduler().stop(), 0u);
  }
  EXPECT_EQ(os_thread_count(), threads);
}

// In wall-clock mode sleep_until() returns once real time reaches the deadline; GE allows for
// overshoot.
TEST(SchedulerWallClockTest, PumpFiresDeadlinesAsRealTimePasses) {
  SchedulerConfig config;
  config.clock.mode = ClockMode::WallClock;
  config.watchdog_seconds = 0;
  scheduler().start(config);
  scheduler().adopt_current_thread("test");
  Time start = scheduler().interrupt_time();
  scheduler().sleep_until(start + milliseconds(5), "short sleep");
  EXPECT_GE(scheduler().interrupt_time(), start + milliseconds(5));
  scheduler().retire_current_thread();
  scheduler().stop();
}

TEST(SchedulerWallClockTest, AStretchOnTheVirtualClockGoesOnFromWallTimeAndBack) {
  SchedulerConfig config;
  config.clock.mode = ClockMode::WallClock;
  config.watchdog_seconds = 0;
  scheduler().start(config);
  scheduler().adopt_current_thread("test");
  // The switch to virtual mode goes on from the current wall time, so the clock is at or past
  // interrupt_time_at_start.
  scheduler().set_mode(ClockMode::Virtual);
  EXPECT_EQ(scheduler().mode(), ClockMode::Virtual);
  const Time entered = scheduler().interrupt_time();
  EXPECT_GE(entered, config.clock.interrupt_time_at_start);
  scheduler().advance(seconds(3600));  // an hour of scripted time, at once
  EXPECT_EQ(scheduler().interrupt_time(), entered + seconds(3600));
  scheduler().set_mode(ClockMode::WallClock);
  EXPECT_EQ(scheduler().mode(), ClockMode::WallClock);
  // Back in wall-clock mode time goes on from the virtual clock's end and stays within a minute of
  // it.
  const Time back = scheduler().interrupt_time();
  EXPECT_GE(back, entered + seconds(3600));
  EXPECT_LT(back, entered + seconds(3660));
  scheduler().sleep_until(back + milliseconds(5), "short sleep");  // the pump runs again
  EXPECT_GE(scheduler().interrupt_time(), back + milliseconds(5));
  scheduler().retire_current_thread();
  scheduler().stop();
}

}  // namespace
}  // namespace platform
