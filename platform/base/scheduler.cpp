// The scheduler: one lock over every known thread, waitable and deadline of the process.
//
// One lock keeps the rules simple to check: a thread is woken (and counted as running again)
// by whoever signals it, under the lock, before that signaller can itself wait; so "every known
// thread waits" is an exact statement, and virtual time can only move when it is true.

#include "base/scheduler.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <vector>

#include <unistd.h>

namespace platform {

struct WaitBlock {
  WaitBlock* next;
  WaitBlock* prev;
  Waitable* object;
  SchedThread* thread;
  int index;
};

class SchedThread {
 public:
  uint64_t id = 0;
  std::string name;
  std::condition_variable wakeup;
  bool waiting = false;
  bool woken = false;
  int result = 0;
  // The wait in progress.
  WaitBlock* blocks = nullptr;
  size_t block_count = 0;
  WaitType type = WaitType::Any;
  std::optional<std::pair<Time, uint64_t>> deadline;
  const char* what = nullptr;
  const void* park_key = nullptr;
  // Set for threads made by spawn(), whose bodies run on the scheduler's workers.
  bool spawned = false;
};

// An OS thread the scheduler keeps: it runs spawned bodies one after another, as a kernel's
// worker threads serve one work item after another, and waits (unknown to the clock) between
// them. Handing a body to a waiting worker costs a wake-up, where starting an OS thread costs far
// more, most of all under the sanitizers.
struct Worker {
  std::thread os_thread;
  std::condition_variable wakeup;
  // The body handed over and its scheduler thread; `thread` is null while the worker waits.
  SchedThread* thread = nullptr;
  std::function<void()> body;
  bool quit = false;  // set for a waiting worker that is to end
};

namespace {

thread_local SchedThread* tls_current = nullptr;

// Retires an adopted thread that exits without saying so.
struct AdoptionGuard {
  bool armed = false;
  ~AdoptionGuard() {
    if (armed && tls_current != nullptr) Scheduler::instance().retire_current_thread();
  }
};
thread_local AdoptionGuard tls_adoption_guard;

// Signal states change under the scheduler lock but are read without it (read_state), so every
// access is atomic.
int32_t load_state(const Waitable& waitable) { return __atomic_load_n(&waitable.signal_state, __ATOMIC_RELAXED); }

void store_state(Waitable& waitable, int32_t state) {
  __atomic_store_n(&waitable.signal_state, state, __ATOMIC_RELEASE);
}

bool is_signalled(const Waitable& waitable) { return load_state(waitable) > 0; }

void consume(Waitable& waitable) {
  switch (static_cast<WaitableKind>(waitable.kind)) {
    case WaitableKind::Synchronization:
      store_state(waitable, 0);
      break;
    case WaitableKind::Semaphore:
      store_state(waitable, load_state(waitable) - 1);
      break;
    case WaitableKind::Notification:
      break;
  }
}

void link_waiter(WaitBlock& block) {
  Waitable& object = *block.object;
  block.next = nullptr;
  block.prev = object.last_waiter;
  if (object.last_waiter != nullptr) {
    object.last_waiter->next = &block;
  } else {
    object.first_waiter = &block;
  }
  object.last_waiter = &block;
}

void unlink_waiter(WaitBlock& block) {
  Waitable& object = *block.object;
  (block.prev != nullptr ? block.prev->next : object.first_waiter) = block.next;
  (block.next != nullptr ? block.next->prev : object.last_waiter) = block.prev;
  block.next = block.prev = nullptr;
}

const char* kind_name(uint8_t kind) {
  switch (static_cast<WaitableKind>(kind)) {
    case WaitableKind::Notification:
      return "notification";
    case WaitableKind::Synchronization:
      return "synchronization";
    case WaitableKind::Semaphore:
      return "semaphore";
  }
  return "unknown";
}

int watchdog_seconds_from_env(int configured) {
  if (const char* text = std::getenv("NP_WATCHDOG_SECONDS")) return std::atoi(text);
  return configured;
}

}  // namespace

void init_waitable(Waitable& waitable, WaitableKind kind, int32_t signal_state) {
  waitable.kind = static_cast<uint8_t>(kind);
  waitable.type = 0;
  store_state(waitable, signal_state);
  waitable.first_waiter = nullptr;
  waitable.last_waiter = nullptr;
}

class Scheduler::Impl {
 public:
  struct Deadline {
    SchedThread* thread;  // a timed wait, or null for a callback
    ScheduledCallback callback;
    void* context;
  };
  using DeadlineKey = std::pair<Time, uint64_t>;  // time, then order of scheduling

  mutable std::mutex mutex;
  SchedulerConfig config;
  std::atomic<Time> now{kDefaultInterruptTimeAtStart};
  std::chrono::steady_clock::time_point wall_start = std::chrono::steady_clock::now();
  // The clock's mode: the configured one, until set_mode changes it. Written under the lock (with
  // `now` or `wall_start` first), read without it by interrupt_time().
  std::atomic<ClockMode> mode{ClockMode::Virtual};
  bool pump_stop = false;
  Time system_time_offset = kDefaultSystemTimeAtStart - kDefaultInterruptTimeAtStart;
  std::atomic<int32_t> bias_minutes{0};

  std::vector<SchedThread*> known;
  size_t running = 0;
  uint64_t next_thread_id = 1;

  // Every worker ever started, and those waiting for a body. Workers belong to the process that
  // started them: a child made by fork() has none of its parent's OS threads, so it forgets them.
  std::vector<Worker*> workers;
  std::vector<Worker*> idle;
  pid_t workers_process = ::getpid();
  // Spawned bodies whose threads have not retired, and workers whose body's thread has retired
  // but which still run what follows it (the body's destruction, the end hooks).
  size_t bodies_running = 0;
  size_t finishing = 0;
  std::condition_variable settled;  // signalled when `finishing` drops

  // Run on a worker after each body, in the order registered; only ever added to (under the
  // lock), the count published after its entry.
  static constexpr size_t kMaxBodyEndHooks = 8;
  std::array<void (*)(), kMaxBodyEndHooks> body_end_hooks{};
  std::atomic<size_t> body_end_hook_count{0};

  std::map<DeadlineKey, Deadline> deadlines;
  std::unordered_map<uint64_t, Time> deadline_times;  // by sequence number, for cancel()
  uint64_t next_sequence = 1;

  std::unordered_map<const void*, std::vector<SchedThread*>> parked;

  uint64_t progress = 0;
  bool background_stop = false;
  std::condition_variable background_wakeup;
  std::thread pump;

  // The watchdog's OS thread, started by the first start that wants it and kept to the process's
  // exit: each start arms it and each stop disarms it, since starting and joining an OS thread at
  // every start cost many a test more than its own work (milliseconds under the sanitizers). A
  // stop returns once the thread waits disarmed, so that, as after the join it replaces, it holds
  // no lock a child made by fork() would inherit. It belongs to the process that started it, as
  // the workers do: a child starts its own, and the parent's record stays reachable.
  std::thread* watchdog = nullptr;
  std::vector<std::thread*> parents_watchdogs;
  pid_t watchdog_process = 0;
  bool watchdog_armed = false;
  bool watchdog_parked = false;  // set while the thread waits disarmed
  bool watchdog_quit = false;
  uint64_t watchdog_arming = 0;  // counts the arms: each one starts the watch afresh
  std::chrono::seconds watchdog_limit{0};
  std::condition_variable watchdog_wakeup;
  std::condition_variable watchdog_settled;  // signalled when the thread parks

  Time current_time_locked() const {
    if (mode.load() == ClockMode::Virtual) return now.load(std::memory_order_relaxed);
    return wall_time();
  }

  Time wall_time() const {
    auto elapsed = std::chrono::steady_clock::now() - wall_start;
    return config.clock.interrupt_time_at_start +
           std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 100;
  }

  // --- deadlines

  DeadlineKey add_deadline(Time when, Deadline deadline) {
    DeadlineKey key{when, next_sequence++};
    bool earliest = deadlines.empty() || key < deadlines.begin()->first;
    deadlines.emplace(key, deadline);
    deadline_times.emplace(key.second, when);
    if (earliest && mode.load() == ClockMode::WallClock) background_wakeup.notify_all();
    return key;
  }

  bool remove_deadline(uint64_t sequence) {
    auto found = deadline_times.find(sequence);
    if (found == deadline_times.end()) return false;
    deadlines.erase({found->second, sequence});
    deadline_times.erase(found);
    return true;
  }

  // Fires every deadline at or before `limit`, in time order.
  void fire_due(Time limit) {
    Locked locked;
    while (!deadlines.empty() && deadlines.begin()->first.first <= limit) {
      auto [key, deadline] = *deadlines.begin();
      deadlines.erase(deadlines.begin());
      deadline_times.erase(key.second);
      if (deadline.thread != nullptr) {
        deadline.thread->deadline.reset();
        wake(*deadline.thread, kWaitTimedOut);
      } else {
        deadline.callback(deadline.context, locked);
      }
    }
  }

  // --- waking

  void wake(SchedThread& thread, int result) {
    for (size_t i = 0; i < thread.block_count; ++i) unlink_waiter(thread.blocks[i]);
    thread.blocks = nullptr;
    thread.block_count = 0;
    if (thread.deadline) {
      remove_deadline(thread.deadline->second);
      thread.deadline.reset();
    }
    if (thread.park_key != nullptr) {
      auto& threads = parked[thread.park_key];
      std::erase(threads, &thread);
      if (threads.empty()) parked.erase(thread.park_key);
      thread.park_key = nullptr;
    }
    thread.waiting = false;
    thread.woken = true;
    thread.result = result;
    ++running;
    ++progress;
    thread.wakeup.notify_one();
  }

  // The result a wait would have now, consuming the signals it takes; nullopt when the wait
  // must go on.
  static std::optional<int> try_satisfy(std::span<Waitable* const> objects, WaitType type) {
    if (type == WaitType::Any) {
      for (size_t i = 0; i < objects.size(); ++i) {
        if (is_signalled(*objects[i])) {
          consume(*objects[i]);
          return static_cast<int>(i);
        }
      }
      return std::nullopt;
    }
    if (!std::all_of(objects.begin(), objects.end(), [](const Waitable* w) { return is_signalled(*w); })) {
      return std::nullopt;
    }
    for (Waitable* object : objects) consume(*object);
    return 0;
  }

  void satisfy_waiters(Waitable& waitable) {
    // A wake unlinks every block of the woken thread, so the walk starts over after each one;
    // each pass wakes a thread or ends.
    bool woke = true;
    while (woke && is_signalled(waitable)) {
      woke = false;
      for (WaitBlock* block = waitable.first_waiter; block != nullptr; block = block->next) {
        SchedThread& thread = *block->thread;
        std::vector<Waitable*> objects(thread.block_count);
        for (size_t i = 0; i < thread.block_count; ++i) objects[i] = thread.blocks[i].object;
        if (auto result = try_satisfy(objects, thread.type)) {
          wake(thread, *result);
          woke = true;
          break;
        }
      }
    }
  }

  // --- blocking

  // Called with the lock held once the current thread is registered as waiting.
  void block(std::unique_lock<std::mutex>& lock, SchedThread& self) {
    self.waiting = true;
    self.woken = false;
    --running;
    ++progress;
    on_running_changed();
    self.wakeup.wait(lock, [&] { return self.woken; });
  }

  // In virtual mode, moves time while nobody runs.
  void on_running_changed() {
    if (mode.load() != ClockMode::Virtual) return;
    while (running == 0 && !known.empty()) {
      if (deadlines.empty()) report_and_stop("deadlock: every thread waits and nothing is scheduled");
      Time next = deadlines.begin()->first.first;
      if (next > now.load(std::memory_order_relaxed)) now.store(next, std::memory_order_relaxed);
      fire_due(now.load(std::memory_order_relaxed));
    }
  }

  [[noreturn]] void report_and_stop(const std::string& why) {
    std::fprintf(stderr, "platform: %s\n%s", why.c_str(), describe_locked().c_str());
    std::fflush(stderr);
    std::abort();
  }

  std::string describe_locked() const {
    std::ostringstream out;
    out << "  time " << current_time_locked() << " (100 ns since boot); " << deadlines.size()
        << " deadline(s) pending\n";
    for (const SchedThread* thread : known) {
      out << "  thread " << thread->id << " '" << thread->name << "': ";
      if (!thread->waiting) {
        out << "running\n";
        continue;
      }
      out << "waits in " << (thread->what != nullptr ? thread->what : "?");
      if (thread->park_key != nullptr) out << " (parked on " << thread->park_key << ")";
      for (size_t i = 0; i < thread->block_count; ++i) {
        const Waitable* object = thread->blocks[i].object;
        out << (i == 0 ? " for " : ", ") << object << " [" << kind_name(object->kind) << ", state "
            << load_state(*object) << "]";
      }
      if (thread->block_count > 1) out << (thread->type == WaitType::All ? " (all)" : " (any)");
      if (thread->deadline) out << " until " << thread->deadline->first;
      out << "\n";
    }
    return out.str();
  }

  // --- background threads

  void start_background() {
    background_stop = false;
    if (mode.load() == ClockMode::WallClock) pump = std::thread([this] { run_pump(); });
    if (const int seconds = watchdog_seconds_from_env(config.watchdog_seconds); seconds > 0) {
      arm_watchdog(std::chrono::seconds(seconds));
    }
  }

  void stop_background(std::unique_lock<std::mutex>& lock) {
    background_stop = true;
    background_wakeup.notify_all();
    disarm_watchdog(lock);
    lock.unlock();
    if (pump.joinable()) pump.join();
    lock.lock();
  }

  // Ends the pump alone (the mode turns virtual); the caller holds the lock.
  void stop_pump(std::unique_lock<std::mutex>& lock) {
    pump_stop = true;
    background_wakeup.notify_all();
    lock.unlock();
    if (pump.joinable()) pump.join();
    lock.lock();
    pump_stop = false;
  }

  void run_pump() {
    std::unique_lock lock(mutex);
    while (!background_stop && !pump_stop) {
      Time current = wall_time();
      fire_due(current);
      auto sleep = std::chrono::milliseconds(100);
      if (!deadlines.empty()) {
        Time until_next = deadlines.begin()->first.first - current;
        sleep = std::min<std::chrono::milliseconds>(
            sleep, std::chrono::milliseconds(std::max<Time>(until_next / kTimeUnitsPerMillisecond, 1)));
      }
      background_wakeup.wait_for(lock, sleep);
    }
  }

  // The caller holds the lock.
  void arm_watchdog(std::chrono::seconds limit) {
    watchdog_limit = limit;
    watchdog_armed = true;
    ++watchdog_arming;
    if (watchdog != nullptr && watchdog_process != ::getpid()) {
      parents_watchdogs.push_back(watchdog);
      watchdog = nullptr;
    }
    if (watchdog != nullptr) {
      watchdog_wakeup.notify_one();
      return;
    }
    static const bool ends_at_exit = std::atexit(&end_watchdog_at_exit) == 0;
    static_cast<void>(ends_at_exit);
    watchdog_process = ::getpid();
    watchdog_parked = false;  // what a child made by fork() inherits says so of the parent's thread
    watchdog = new std::thread([this] { run_watchdog(); });
  }

  // Returns once the watchdog's thread waits disarmed; the caller holds the lock. A thread already
  // waiting so is not woken: it would take the lock at some later moment.
  void disarm_watchdog(std::unique_lock<std::mutex>& lock) {
    watchdog_armed = false;
    if (watchdog == nullptr || watchdog_process != ::getpid() || watchdog_parked) return;
    watchdog_wakeup.notify_one();
    watchdog_settled.wait(lock, [this] { return watchdog_parked || watchdog_quit; });
  }

  void run_watchdog() {
    std::unique_lock lock(mutex);
    uint64_t watching = 0;  // the arming watched
    uint64_t seen = 0;
    auto since = std::chrono::steady_clock::now();
    while (!watchdog_quit) {
      if (!watchdog_armed) {
        watchdog_parked = true;
        watchdog_settled.notify_all();
        watchdog_wakeup.wait(lock, [this] { return watchdog_armed || watchdog_quit; });
        watchdog_parked = false;
        continue;
      }
      if (watching != watchdog_arming) {
        watching = watchdog_arming;
        seen = progress;
        since = std::chrono::steady_clock::now();
      }
      watchdog_wakeup.wait_for(lock, std::chrono::seconds(1));
      if (watchdog_quit || !watchdog_armed || watching != watchdog_arming) continue;
      auto wall_now = std::chrono::steady_clock::now();
      if (progress != seen || known.empty()) {
        seen = progress;
        since = wall_now;
      } else if (wall_now - since >= watchdog_limit) {
        report_and_stop("watchdog: no thread made progress for " + std::to_string(watchdog_limit.count()) +
                        " s of real time");
      }
    }
  }

  // Ends the watchdog's thread as the process exits, as end_idle_workers_at_exit ends the workers.
  static void end_watchdog_at_exit() {
    Impl& impl = *Scheduler::instance().impl_;
    std::thread* ending = nullptr;
    {
      std::lock_guard lock(impl.mutex);
      if (impl.watchdog == nullptr || impl.watchdog_process != ::getpid()) return;
      impl.watchdog_quit = true;
      impl.watchdog_wakeup.notify_one();
      ending = impl.watchdog;
    }
    ending->join();
  }

  // --- threads

  void add_known(SchedThread* thread) {
    known.push_back(thread);
    ++running;
    ++progress;
  }

  void remove_known(SchedThread* thread) {
    std::erase(known, thread);
    --running;
    ++progress;
    on_running_changed();
  }

  // In a child made by fork(), forgets the parent's workers, whose OS threads the child lacks (the
  // records stay reachable). The caller holds the lock.
  void forget_workers_of_parent() {
    if (workers_process == ::getpid()) return;
    idle.clear();
    finishing = 0;
    workers_process = ::getpid();
  }

  // A worker waiting for a body, or a new one. The caller holds the lock.
  Worker* take_worker() {
    forget_workers_of_parent();
    if (!idle.empty()) {
      Worker* worker = idle.back();
      idle.pop_back();
      return worker;
    }
    static const bool ends_at_exit = std::atexit(&end_idle_workers_at_exit) == 0;
    static_cast<void>(ends_at_exit);
    auto* worker = new Worker;
    workers.push_back(worker);
    worker->os_thread = std::thread([this, worker] { run_worker(*worker); });
    return worker;
  }

  void run_worker(Worker& worker) {
    std::unique_lock lock(mutex);
    for (;;) {
      worker.wakeup.wait(lock, [&] { return worker.thread != nullptr || worker.quit; });
      if (worker.thread == nullptr) return;
      tls_current = worker.thread;
      worker.thread = nullptr;
      std::function<void()> body = std::move(worker.body);
      worker.body = nullptr;
      lock.unlock();
      body();
      Scheduler::instance().retire_current_thread();
      // What a thread's end would do, so that the next body starts as on a new thread: the
      // body's captures go, and each layer drops what it keeps for the thread.
      body = nullptr;
      run_body_end_hooks();
      Scheduler::instance().retire_current_thread();  // adopted again on the way
      lock.lock();
      idle.push_back(&worker);
      --finishing;
      settled.notify_all();
    }
  }

  // Ends the waiting workers as the process exits, before the leak checker looks at every thread:
  // a thread that outlived the unloading of a library whose thread-locals it used keeps a stale
  // record of them, which that check reads.
  static void end_idle_workers_at_exit() {
    Impl& impl = *Scheduler::instance().impl_;
    std::vector<Worker*> ending;
    {
      std::lock_guard lock(impl.mutex);
      impl.forget_workers_of_parent();
      ending.swap(impl.idle);
      for (Worker* worker : ending) {
        worker->quit = true;
        worker->wakeup.notify_one();
      }
    }
    for (Worker* worker : ending) worker->os_thread.join();
  }

  void run_body_end_hooks() {
    const size_t count = body_end_hook_count.load(std::memory_order_acquire);
    for (size_t i = 0; i < count; ++i) body_end_hooks[i]();
  }
};

Scheduler::LockGuard::LockGuard(Scheduler& owner) : scheduler(owner) { scheduler.impl_->mutex.lock(); }

Scheduler::LockGuard::~LockGuard() { scheduler.impl_->mutex.unlock(); }

std::atomic<uint32_t> Scheduler::starts_{0};

Scheduler::Scheduler() : impl_(new Impl) {}

Scheduler& Scheduler::instance() {
  // Never destroyed: threads may still use it while the process exits.
  static Scheduler* const scheduler = new Scheduler;
  return *scheduler;
}

void Scheduler::start(const SchedulerConfig& config) {
  std::unique_lock lock(impl_->mutex);
  impl_->stop_background(lock);
  impl_->config = config;
  impl_->now.store(config.clock.interrupt_time_at_start);
  impl_->wall_start = std::chrono::steady_clock::now();
  impl_->mode.store(config.clock.mode);
  impl_->system_time_offset = config.clock.system_time_at_start - config.clock.interrupt_time_at_start;
  impl_->bias_minutes.store(config.clock.time_zone_bias_minutes);
  impl_->deadlines.clear();
  impl_->deadline_times.clear();
  starts_.fetch_add(1, std::memory_order_release);
  impl_->start_background();
}

size_t Scheduler::stop() {
  std::unique_lock lock(impl_->mutex);
  impl_->stop_background(lock);
  // As a join would: whatever the ended bodies' threads still do after retiring is done.
  impl_->forget_workers_of_parent();
  impl_->settled.wait(lock, [this] { return impl_->finishing == 0; });
  return impl_->bodies_running;
}

Time Scheduler::interrupt_time() const {
  if (impl_->mode.load() == ClockMode::Virtual) {
    return impl_->now.load(std::memory_order_relaxed);
  }
  return impl_->wall_time();
}

Time Scheduler::system_time() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->current_time_locked() + impl_->system_time_offset;
}

Time Scheduler::system_time_locked(const Locked&) const {
  return impl_->current_time_locked() + impl_->system_time_offset;
}

void Scheduler::set_system_time(Time system_time) {
  std::lock_guard lock(impl_->mutex);
  impl_->system_time_offset = system_time - impl_->current_time_locked();
}

int32_t Scheduler::time_zone_bias_minutes() const { return impl_->bias_minutes.load(); }

void Scheduler::set_time_zone_bias_minutes(int32_t bias) { impl_->bias_minutes.store(bias); }

void Scheduler::set_mode(ClockMode mode) {
  std::unique_lock lock(impl_->mutex);
  if (impl_->mode.load() == mode) return;
  if (mode == ClockMode::Virtual) {
    impl_->now.store(impl_->wall_time(), std::memory_order_relaxed);
    impl_->mode.store(ClockMode::Virtual);
    impl_->stop_pump(lock);
    return;
  }
  // The wall clock goes on from the time virtual mode reached.
  const Time reached = impl_->now.load(std::memory_order_relaxed) - impl_->config.clock.interrupt_time_at_start;
  impl_->wall_start = std::chrono::steady_clock::now() - std::chrono::nanoseconds(reached * 100);
  impl_->mode.store(ClockMode::WallClock);
  impl_->pump = std::thread([this] { impl_->run_pump(); });
}

ClockMode Scheduler::mode() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->mode.load();
}

void Scheduler::adopt_current_thread(std::string name) {
  if (tls_current != nullptr) return;
  auto* thread = new SchedThread;
  thread->name = std::move(name);
  std::lock_guard lock(impl_->mutex);
  thread->id = impl_->next_thread_id++;
  impl_->add_known(thread);
  tls_current = thread;
  tls_adoption_guard.armed = true;
}

void Scheduler::retire_current_thread(Waitable* signal_on_exit) {
  SchedThread* thread = tls_current;
  if (thread == nullptr) return;
  tls_current = nullptr;
  std::lock_guard lock(impl_->mutex);
  if (signal_on_exit != nullptr) set(*signal_on_exit, Locked{});
  impl_->remove_known(thread);
  if (thread->spawned) {
    --impl_->bodies_running;
    ++impl_->finishing;
  }
  delete thread;
}

bool Scheduler::current_thread_known() const { return tls_current != nullptr; }

uint64_t Scheduler::current_thread_id() const { return tls_current != nullptr ? tls_current->id : 0; }

size_t Scheduler::known_thread_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->known.size();
}

uint64_t Scheduler::spawn(std::string name, std::function<void()> body) {
  auto* thread = new SchedThread;
  thread->name = std::move(name);
  thread->spawned = true;
  std::lock_guard lock(impl_->mutex);
  thread->id = impl_->next_thread_id++;
  impl_->add_known(thread);
  ++impl_->bodies_running;
  Worker* worker = impl_->take_worker();
  worker->thread = thread;
  worker->body = std::move(body);
  worker->wakeup.notify_one();
  return thread->id;
}

void Scheduler::add_body_end_hook(void (*hook)()) {
  std::lock_guard lock(impl_->mutex);
  const size_t count = impl_->body_end_hook_count.load(std::memory_order_relaxed);
  auto registered = impl_->body_end_hooks.begin() + static_cast<ptrdiff_t>(count);
  if (std::find(impl_->body_end_hooks.begin(), registered, hook) != registered) return;
  if (count == Impl::kMaxBodyEndHooks) {
    std::fprintf(stderr, "platform: more than %zu body end hooks\n", Impl::kMaxBodyEndHooks);
    std::abort();
  }
  impl_->body_end_hooks[count] = hook;
  impl_->body_end_hook_count.store(count + 1, std::memory_order_release);
}

int Scheduler::wait(std::span<Waitable* const> objects, WaitType type, Timeout timeout, const char* what) {
  SchedThread* self = tls_current;
  if (self == nullptr) {
    std::fprintf(stderr, "platform: a thread the scheduler does not know waits in %s\n", what);
    std::abort();
  }
  std::unique_lock lock(impl_->mutex);
  if (auto result = Impl::try_satisfy(objects, type)) return *result;
  if (timeout.is_poll()) return kWaitTimedOut;

  std::vector<WaitBlock> blocks(objects.size());
  for (size_t i = 0; i < objects.size(); ++i) {
    blocks[i] = WaitBlock{nullptr, nullptr, objects[i], self, static_cast<int>(i)};
    link_waiter(blocks[i]);
  }
  self->blocks = blocks.data();
  self->block_count = blocks.size();
  self->type = type;
  self->what = what;
  if (!timeout.is_infinite()) {
    self->deadline = impl_->add_deadline(timeout.deadline(), Impl::Deadline{self, nullptr, nullptr});
  }
  impl_->block(lock, *self);
  return self->result;
}

void Scheduler::sleep_until(Time interrupt_time, const char* what) {
  wait({}, WaitType::Any, Timeout::at(interrupt_time), what);
}

void Scheduler::advance(Time duration) { sleep_until(interrupt_time() + duration, "advance"); }

void Scheduler::run_until_idle() { sleep_until(interrupt_time(), "run_until_idle"); }

void Scheduler::park(const void* key, const std::function<bool()>& still_blocked, const char* what) {
  SchedThread* self = tls_current;
  if (self == nullptr) {
    std::fprintf(stderr, "platform: a thread the scheduler does not know parks in %s\n", what);
    std::abort();
  }
  std::unique_lock lock(impl_->mutex);
  if (!still_blocked()) return;
  self->park_key = key;
  self->what = what;
  impl_->parked[key].push_back(self);
  impl_->block(lock, *self);
}

void Scheduler::unpark_all(const void* key) {
  std::lock_guard lock(impl_->mutex);
  auto found = impl_->parked.find(key);
  if (found == impl_->parked.end()) return;
  std::vector<SchedThread*> threads = found->second;
  for (SchedThread* thread : threads) impl_->wake(*thread, 0);
}

int32_t Scheduler::set(Waitable& waitable) {
  std::lock_guard lock(impl_->mutex);
  return set(waitable, Locked{});
}

int32_t Scheduler::set(Waitable& waitable, const Locked&) {
  int32_t previous = load_state(waitable);
  store_state(waitable, 1);
  impl_->satisfy_waiters(waitable);
  return previous;
}

int32_t Scheduler::reset(Waitable& waitable) {
  std::lock_guard lock(impl_->mutex);
  return reset(waitable, Locked{});
}

int32_t Scheduler::reset(Waitable& waitable, const Locked&) {
  int32_t previous = load_state(waitable);
  store_state(waitable, 0);
  return previous;
}

int32_t Scheduler::release_semaphore(Waitable& waitable, int32_t count) {
  std::lock_guard lock(impl_->mutex);
  int32_t previous = load_state(waitable);
  store_state(waitable, previous + count);
  impl_->satisfy_waiters(waitable);
  return previous;
}

int32_t Scheduler::read_state(const Waitable& waitable) {
  // Read without the lock, as the kernel's own state queries are.
  return __atomic_load_n(&waitable.signal_state, __ATOMIC_ACQUIRE);
}

uint64_t Scheduler::schedule(Time interrupt_time, ScheduledCallback callback, void* context, const Locked&) {
  return impl_->add_deadline(interrupt_time, Impl::Deadline{nullptr, callback, context}).second;
}

bool Scheduler::cancel(uint64_t id, const Locked&) { return impl_->remove_deadline(id); }

std::string Scheduler::describe_threads() const {
  // Also called from fault reports, possibly by a thread that holds the lock already.
  std::unique_lock lock(impl_->mutex, std::try_to_lock);
  if (!lock.owns_lock()) return "  (threads not listed: the scheduler is busy)\n";
  return impl_->describe_locked();
}

}  // namespace platform
