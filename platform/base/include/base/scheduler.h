// The scheduler of the stand-in: known threads, the objects they wait on, the clock and its
// deadlines.
//
// Every thread that waits through the stand-in is "known": threads created through spawn(),
// and threads that adopt themselves (a test's own thread, a program's main thread). In virtual
// mode time stands still while any known thread runs; once every known thread waits, the clock
// jumps to the earliest deadline and fires everything due then (waits that time out, scheduled
// callbacks such as kernel timers), and so on until some thread runs again. The test thread
// moves time by waiting too: advance(T) is a wait with a deadline T from now. If every known
// thread waits and nothing is scheduled, no thread can ever run again: the scheduler reports the
// deadlock with every thread's wait and stops the process. A watchdog does the same when real
// time passes without any scheduling progress (a thread stuck outside the stand-in's waits).
//
// In wall-clock mode a pump thread fires deadlines as the host's monotonic clock reaches them;
// everything else is the same code.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/clock.h"

namespace platform {

struct WaitBlock;

enum class WaitableKind : uint8_t {
  Notification = 0,     // stays signalled until reset; releases every waiter
  Synchronization = 1,  // releasing one waiter resets it
  Semaphore = 2,        // signal state is a count; releasing a waiter takes one
};

// The signal part of anything a thread can wait on: events, timers, thread objects, semaphores.
// Plain data, because it lives inside records that kernel code zeroes and initialises itself;
// a zeroed Waitable is a non-signalled notification object with no waiters.
struct Waitable {
  uint8_t kind;
  // What embeds the waitable, for the layer that embeds it (the kernel's dispatcher object
  // types); the scheduler never reads it, init_waitable sets 0.
  uint8_t type;
  uint8_t reserved[2];
  int32_t signal_state;
  WaitBlock* first_waiter;
  WaitBlock* last_waiter;
};
static_assert(sizeof(Waitable) == 24);

void init_waitable(Waitable& waitable, WaitableKind kind, int32_t signal_state);

enum class WaitType { All, Any };

// When a wait gives up.
class Timeout {
 public:
  static constexpr Timeout infinite() { return Timeout(Kind::Infinite, 0); }
  // Tests the objects without blocking.
  static constexpr Timeout poll() { return Timeout(Kind::Poll, 0); }
  // At an interrupt time; a time already reached is due at once, but in virtual mode it still
  // fires only once every other known thread waits.
  static constexpr Timeout at(Time interrupt_time) { return Timeout(Kind::At, interrupt_time); }

  bool is_infinite() const { return kind_ == Kind::Infinite; }
  bool is_poll() const { return kind_ == Kind::Poll; }
  Time deadline() const { return deadline_; }

 private:
  enum class Kind { Infinite, Poll, At };
  constexpr Timeout(Kind kind, Time deadline) : kind_(kind), deadline_(deadline) {}
  Kind kind_;
  Time deadline_;
};

inline constexpr int kWaitTimedOut = -1;

// Proof that the caller holds the scheduler lock; only the scheduler makes one.
class Locked {
  friend class Scheduler;
  Locked() = default;
};

// A routine the scheduler calls at a deadline, under its lock, on whichever thread fires it. It
// may only signal waitables and schedule or cancel callbacks.
using ScheduledCallback = void (*)(void* context, const Locked& locked);

struct SchedulerConfig {
  ClockConfig clock;
  // Real seconds without scheduling progress before the watchdog stops the process; 0 turns
  // it off. The environment variable NP_WATCHDOG_SECONDS overrides it.
  int watchdog_seconds = 120;
};

class SchedThread;

class Scheduler {
 public:
  static Scheduler& instance();

  // Starts afresh: resets the clock and the deadlines. Threads known at that moment stay known.
  void start(const SchedulerConfig& config);
  // Stops the pump and the watchdog and waits until every spawned body that has ended is done
  // (what its OS thread runs after the body, as a join would). Bodies still running are reported
  // by the return value (their count).
  size_t stop();

  // --- clock
  // How many times start() ran, read without the lock: something noted together with the count
  // (a reading of the clock, a deadline scheduled) belongs to an earlier clock, set back and with
  // its deadlines dropped, once the count differs.
  static uint32_t starts() { return starts_.load(std::memory_order_acquire); }
  Time interrupt_time() const;
  Time system_time() const;
  Time system_time_locked(const Locked& locked) const;
  void set_system_time(Time system_time);
  int32_t time_zone_bias_minutes() const;
  void set_time_zone_bias_minutes(int32_t bias);
  ClockMode mode() const;
  // Changes the mode from now on, time going on from where it is: a program on the wall clock
  // plays a scripted stretch on the virtual clock and comes back (deadlines set meanwhile keep
  // their times).
  void set_mode(ClockMode mode);

  // --- threads
  // Makes the calling thread known (idempotent); it counts as running until it waits.
  void adopt_current_thread(std::string name);
  // Forgets the calling thread; a thread adopted but never retired is retired when it exits.
  // `signal_on_exit` is set in the same step, so a thread waiting for this one to end runs again
  // before the clock can see nobody running.
  void retire_current_thread(Waitable* signal_on_exit = nullptr);
  bool current_thread_known() const;
  // Starts a known thread running `body`. It counts as running from this call on, so time
  // cannot move before it gets to run. Returns its scheduler id, new for every call. The body runs
  // on an OS thread the scheduler keeps for one body after another (a new one when none waits);
  // between bodies that thread is unknown to the clock and runs nothing of the stand-in's.
  uint64_t spawn(std::string name, std::function<void()> body);
  // Registers a routine run on the OS thread of a spawned body after the body, where the end of
  // a thread would run its thread-local destructors: a layer that keeps something for the calling
  // thread (a thread record, an adoption) drops it there, so that the next body starts as a new
  // thread would. Registering a routine again does nothing; at most eight.
  void add_body_end_hook(void (*hook)());
  uint64_t current_thread_id() const;
  size_t known_thread_count() const;

  // --- waits (the calling thread must be known)
  // Returns the index of the object that satisfied a WaitType::Any wait, 0 for WaitType::All, or
  // kWaitTimedOut. `what` names the wait in reports and must outlive it.
  int wait(std::span<Waitable* const> objects, WaitType type, Timeout timeout, const char* what);
  void sleep_until(Time interrupt_time, const char* what);
  // Lets the clock run to now + duration (every deadline on the way fires in time order).
  void advance(Time duration);
  // Lets every thread run until all wait, firing what is due at the current time.
  void run_until_idle();

  // Blocks while `still_blocked()` (tested under the scheduler lock) holds, until unpark_all
  // with the same key. The building block of locks that spin briefly and then park.
  void park(const void* key, const std::function<bool()>& still_blocked, const char* what);
  void unpark_all(const void* key);

  // --- signals; each returns the previous signal state
  int32_t set(Waitable& waitable);
  int32_t set(Waitable& waitable, const Locked& locked);
  int32_t reset(Waitable& waitable);
  int32_t reset(Waitable& waitable, const Locked& locked);
  int32_t release_semaphore(Waitable& waitable, int32_t count);
  static int32_t read_state(const Waitable& waitable);

  // --- deadlines
  // Returns an id (never 0) for cancel().
  uint64_t schedule(Time interrupt_time, ScheduledCallback callback, void* context, const Locked& locked);
  // True when the callback was still pending.
  bool cancel(uint64_t id, const Locked& locked);

  // Runs `body` under the scheduler lock.
  template <typename Body>
  auto with_lock(Body&& body) {
    LockGuard guard(*this);
    return body(guard.locked);
  }

  // Every known thread with what it waits for, one line each.
  std::string describe_threads() const;

 private:
  class Impl;
  struct LockGuard {
    explicit LockGuard(Scheduler& scheduler);
    ~LockGuard();
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;
    Scheduler& scheduler;
    Locked locked;
  };

  Scheduler();
  static std::atomic<uint32_t> starts_;
  Impl* impl_;
};

inline Scheduler& scheduler() { return Scheduler::instance(); }

}  // namespace platform
