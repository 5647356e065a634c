/*
 * Tests a kernel-mode thread pool on a simulated machine with six processors. The tests cover how
 * many threads a start creates and which processors they are bound to, how items are dispatched by
 * key and affinity, when scheduling is refused, and how stopping, discarding and waiting treat
 * queued items. Each test declares its pools through the fixture, which keeps them alive and stops
 * any still-started pool in TearDown. Items carry a Job as context: do_job and clean_up_job record
 * into it the thread, processor, IRQL and order they ran with. Gate events hold a routine mid-run
 * so the test can inspect a busy pool, with run_until_idle called between steps.
 */
#include "common/thread_pool.h"

#include <atomic>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "common/log.h"
#include "km/control/pool.h"
#include "km/irql.h"
#include "km/status.h"
#include "km/time.h"
#include "testing/common/log_mask.h"
#include "testing/common/mem_test_support.h"

namespace {

// Processor count given to the simulated kernel in kernel_config; the masks below are derived from
// it.
constexpr ULONG kProcessors = 6;
// One bit per processor: (1 << 6) - 1 = 0b111111 = 0x3F, the affinity union expected from a
// per-processor pool.
constexpr ULONG64 kAllProcessors = (ULONG64{1} << kProcessors) - 1;
// Bit 3 only (0x8). Items with this affinity stay queued in bound_pool, whose single thread sits
// on processor 0.
constexpr ULONG64 kProcessor3 = ULONG64{1} << 3;

// An event the test opens to let waiting work routines go on.
class Gate {
 public:
  // A notification event stays signaled once set, so opening the gate releases every routine
  // waiting there and lets later ones pass straight through.
  Gate() { KeInitializeEvent(&event_, NotificationEvent, FALSE); }
  void open() { KeSetEvent(&event_, IO_NO_INCREMENT, FALSE); }
  void pass() { KeWaitForSingleObject(&event_, Executive, KernelMode, FALSE, nullptr); }

 private:
  KEVENT event_;
};

// Shared by all jobs and bumped from several pool threads, hence atomic. Each start and finish
// takes the next number, so comparing started_at of one job with finished_at of another gives
// their order.
std::atomic<int> sequence{0};

// What a work item does, and what its routines saw. One per item; the item's context.
struct Job {
  Gate* gate = nullptr;  // the work routine waits here, when set
  LONGLONG delay = 0;    // then sleeps this long (100 ns units)
  // Run by the work routine first, for jobs that act on their pool.
  void (*action)(Job* job) = nullptr;
  SystemThreadPool* pool = nullptr;
  ThreadPoolWorkItem* item = nullptr;

  // Counts entries into do_job, while finished counts completions; runs 1 with finished 0 means
  // the routine is held at its gate or delay.
  std::atomic<int> runs{0};
  std::atomic<int> finished{0};
  int started_at = -1;  // places in `sequence`
  int finished_at = -1;
  PKTHREAD thread = nullptr;
  // Sentinel values that every run overwrites, so an unrun job fails comparisons with a real
  // processor number or PASSIVE_LEVEL.
  ULONG processor = ~0u;
  KIRQL irql = HIGH_LEVEL;

  LONGLONG cleanup_delay = 0;  // the clean-up routine sleeps this long before it counts
  std::atomic<int> cleanups{0};
  KIRQL cleanup_irql = HIGH_LEVEL;
  // Compared with nullptr to show the clean-up ran after the pool's lock was released.
  PKTHREAD pool_lock_owner_at_cleanup = nullptr;
};

// A negative interval makes KeDelayExecutionThread wait relative to now, in 100 ns units; for
// example, 10'000 sleeps 1 ms.
VOID sleep_for(LONGLONG duration) {
  LARGE_INTEGER interval;
  interval.QuadPart = -duration;
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// Records identity and the start number before the action, gate and delay, so a held routine
// already shows its thread, processor and runs = 1. It bumps finished only after all three.
VOID do_job(PVOID context) {
  auto* job = static_cast<Job*>(context);
  job->thread = KeGetCurrentThread();
  job->processor = KeGetCurrentProcessorNumberEx(nullptr);
  job->irql = KeGetCurrentIrql();
  job->started_at = sequence++;
  ++job->runs;
  if (job->action != nullptr) job->action(job);
  if (job->gate != nullptr) job->gate->pass();
  if (job->delay != 0) sleep_for(job->delay);
  job->finished_at = sequence++;
  ++job->finished;
}

// IRQL and lock owner are sampled before the delay, while cleanups is bumped after it. A test can
// therefore tell whether a wait covered the whole clean-up.
VOID clean_up_job(PVOID context) {
  auto* job = static_cast<Job*>(context);
  job->cleanup_irql = KeGetCurrentIrql();
  if (job->pool != nullptr) job->pool_lock_owner_at_cleanup = job->pool->lock.owner;
  if (job->cleanup_delay != 0) sleep_for(job->cleanup_delay);
  ++job->cleanups;
}

// Pools and items of a test on six processors, over the memory module and the "tbtw" allocator.
class ThreadPoolTest : public mem_testing::MemUtilsTest {
 protected:
  // A single group of six processors.
  km::control::KernelConfig kernel_config() const override {
    km::control::KernelConfig config;
    config.processors_per_group = {kProcessors};
    return config;
  }

  // Returns early if the base set-up failed fatally, since nothing after it would be valid. The
  // log mask is saved so that tests changing it are restored in TearDown. The fixed-size allocator
  // registered as "tbtw" is looked up and initialized here.
  void SetUp() override {
    MemUtilsTest::SetUp();
    if (HasFatalFailure()) return;
    saved_mask_ = common_testing::log_mask();
    work_item_blocks_ = mem_testing::registered_fixed_alloc("tbtw");
    ASSERT_NE(work_item_blocks_, nullptr);
    ASSERT_EQ(FixedAllocInitialize(work_item_blocks_), STATUS_SUCCESS);
  }

  // Stops only pools still started, so never-started or already-stopped pools are left alone.
  // Pools are stopped before the allocator is cleaned up and before the base tear-down.
  void TearDown() override {
    for (SystemThreadPool& pool : pools_) {
      if (pool.started != 0) SystemThreadPoolStop(&pool);
    }
    if (work_item_blocks_ != nullptr) FixedAllocCleanup(work_item_blocks_);
    common_testing::set_log_mask(saved_mask_);
    MemUtilsTest::TearDown();
  }

  // A pool record as a module declares one; it lives until the tear-down has stopped it.
  SystemThreadPool& declare(const SystemThreadPool& declared) { return pools_.emplace_back(declared); }
  // Static thread records for a pool with a fixed count.
  SystemThreadPoolThread* records(size_t count) { return records_.emplace_back(count).data(); }

  // Starts the pool and lets its threads reach their first wait.
  static void start(SystemThreadPool* pool) {
    ASSERT_EQ(SystemThreadPoolStart(pool), STATUS_SUCCESS);
    run_until_idle();
  }

  // A started pool whose one thread is bound to processor 0, where an item for processor 3 stays
  // queued.
  SystemThreadPool& bound_pool(const char* name) {
    // One thread with per_cpu_affinity set is bound to processor 0, so items limited to
    // kProcessor3 stay queued and can be inspected.
    SystemThreadPool& pool = declare({.thread_count = 1, .threads = records(1), .name = name, .per_cpu_affinity = 1});
    start(&pool);
    return pool;
  }

  // The affinity is set on the item after allocation, and the item is stored in the job so
  // routines and tests can reach it. EXPECT is used rather than ASSERT because ASSERT can only be
  // used in functions returning void.
  static ThreadPoolWorkItem* new_item(Job* job, ULONG64 key = 0, ULONG64 affinity = kAnyProcessor) {
    ThreadPoolWorkItem* item = nullptr;
    EXPECT_EQ(AllocateThreadPoolWorkItem(do_job, job, clean_up_job, key, &item), STATUS_SUCCESS);
    if (item != nullptr) item->affinity = affinity;
    job->item = item;
    return item;
  }

  // The index of the pool's thread, or -1.
  static int thread_index(const SystemThreadPool& pool, PKTHREAD thread) {
    // Scans only the first record_count records; a thread from another pool or null gives -1.
    for (ULONG i = 0; i < pool.record_count; ++i) {
      if (pool.threads[i].thread == thread) return static_cast<int>(i);
    }
    return -1;
  }

  static size_t queued(const SystemThreadPool& pool) {
    size_t count = 0;
    // Walks the circular list from the head's Flink until it returns to the head; an empty head
    // points to itself and gives 0.
    for (const LIST_ENTRY* link = pool.queue.Flink; link != &pool.queue; link = link->Flink) ++count;
    return count;
  }

  // The debug line that contains `text`, or "".
  std::string line_with(const std::string& text) const {
    // Returns the first matching line; callers test for an absent line with empty().
    for (const std::string& line : debug_lines()) {
      if (line.find(text) != std::string::npos) return line;
    }
    return "";
  }

 private:
  // A deque never moves existing elements on emplace_back, so references returned by declare stay
  // valid as more pools are added.
  std::deque<SystemThreadPool> pools_;
  // Each vector stays in place inside the deque, so the data() pointers handed to pools keep
  // pointing at live records.
  std::deque<std::vector<SystemThreadPoolThread>> records_;
  FixedAlloc* work_item_blocks_ = nullptr;
  ULONG saved_mask_ = 0;
};

// ---- Starting pools

struct PoolShape {
  const char* name;
  // Declared count, which a pool keeps. The cases show that values of 0 and below give
  // per-processor pools.
  LONG thread_count;
  // Records the start is expected to create: six per multiple of the processor count.
  ULONG threads;
  const char* why;
};

void PrintTo(const PoolShape& shape, std::ostream* os) { *os << shape.name; }

class ThreadPoolShapeTest : public ThreadPoolTest, public ::testing::WithParamInterface<PoolShape> {};

const PoolShape kPerProcessorShapes[] = {
    {"tpOnePerCpu", -1, 6, "one thread per active processor"},
    {"tpTwoPerCpu", -2, 12, "two per processor: the second six take processors 0 to 5 again"},
    {"tpZeroPerCpu", 0, 6, "a count of 0 still means at least one per processor"},
};

// INFO is enabled so the start-up lines are captured. Thread i is expected on processor i % 6. For
// example, thread 7 of tpTwoPerCpu has affinity 0x2 and logs "ThreadAffinity: 0X2;
// CurrentProcessor: 1".
TEST_P(ThreadPoolShapeTest, PerProcessorThreadsTakeTheProcessorsInTurn) {
  const PoolShape& shape = GetParam();
  common_testing::set_log_mask(LOG_LEVEL_ERR | LOG_LEVEL_INFO);
  SystemThreadPool& pool = declare({.thread_count = shape.thread_count, .name = shape.name, .per_cpu_affinity = 1});
  start(&pool);

  ASSERT_EQ(pool.record_count, shape.threads) << shape.why;
  EXPECT_EQ(pool.thread_count, shape.thread_count) << "the declared count stays";
  EXPECT_EQ(pool.records_owned, 1);
  EXPECT_EQ(pool.affinity_union, kAllProcessors);
  EXPECT_FALSE(
      line_with("Starting " + std::to_string(shape.threads) + " working threads (PoolName: " + shape.name + ")")
          .empty());
  for (ULONG i = 0; i < shape.threads; ++i) {
    ULONG processor = i % kProcessors;
    EXPECT_EQ(pool.threads[i].index, i);
    EXPECT_EQ(pool.threads[i].affinity, ULONG64{1} << processor) << "thread " << i;
    std::string line = line_with("Started worker thread " + std::to_string(i) + " (PoolName: " + shape.name + ";");
    char tail[96];
    // Builds the expected log tail; the buffer holds the fixed text plus two small numbers.
    std::snprintf(tail, sizeof tail, "; ThreadAffinity: 0X%X; CurrentProcessor: %u)", 1u << processor, processor);
    EXPECT_NE(line.find(tail), std::string::npos) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(ThreadPoolShapes, ThreadPoolShapeTest, ::testing::ValuesIn(kPerProcessorShapes),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(ThreadPoolTest, WorkRoutinesRunOnTheProcessorsTheirThreadsAreBoundTo) {
  SystemThreadPool& pool = declare({.thread_count = -2, .name = "tpTwoPerCpu", .per_cpu_affinity = 1});
  start(&pool);

  // Each first item holds the first thread of its processor, so each second item goes to the
  // processor's other thread: all twelve threads run one item.
  Gate gate;
  Job first[kProcessors], second[kProcessors];
  for (ULONG p = 0; p < kProcessors; ++p) {
    first[p].gate = &gate;
    ASSERT_EQ(ScheduleThreadPoolWorkItem(&pool, new_item(&first[p], 0, ULONG64{1} << p), IO_NO_INCREMENT), 0);
  }
  // Settles the first items on their threads, held at the gate, before the second batch is queued.
  // Each second item must then take the other thread of its processor.
  run_until_idle();
  for (ULONG p = 0; p < kProcessors; ++p) {
    ASSERT_EQ(ScheduleThreadPoolWorkItem(&pool, new_item(&second[p], 0, ULONG64{1} << p), IO_NO_INCREMENT), 0);
  }
  run_until_idle();
  gate.open();
  run_until_idle();

  for (ULONG p = 0; p < kProcessors; ++p) {
    for (const Job* job : {&first[p], &second[p]}) {
      EXPECT_EQ(job->finished, 1);
      EXPECT_EQ(job->processor, p);
      EXPECT_EQ(job->irql, PASSIVE_LEVEL);
    }
    EXPECT_EQ(thread_index(pool, first[p].thread), static_cast<int>(p));
    // The second thread of processor p is record p + 6, matching the ordering checked in the shape
    // test.
    EXPECT_EQ(thread_index(pool, second[p].thread), static_cast<int>(p + kProcessors));
    obj_release(first[p].item);
    obj_release(second[p].item);
  }
}

TEST_F(ThreadPoolTest, WithoutPerProcessorAffinityTheSameThreadsTakeAnyProcessor) {
  common_testing::set_log_mask(LOG_LEVEL_INFO);
  SystemThreadPool& pool = declare({.thread_count = -2, .name = "tpTwoPerCpuFree", .per_cpu_affinity = 0});
  start(&pool);

  // -2 still gives two threads per processor, but none of them is bound to one.
  ASSERT_EQ(pool.record_count, 12u);
  EXPECT_EQ(pool.affinity_union, kAnyProcessor);
  for (ULONG i = 0; i < pool.record_count; ++i) {
    EXPECT_EQ(pool.threads[i].affinity, kAnyProcessor) << "thread " << i;
    std::string line = line_with("Started worker thread " + std::to_string(i) + " (PoolName: tpTwoPerCpuFree;");
    // With the affinity left open, the start-up line shows the value 0XFFFFFFFF for every thread.
    EXPECT_NE(line.find("; ThreadAffinity: 0XFFFFFFFF; "), std::string::npos) << line;
  }
}

TEST_F(ThreadPoolTest, AFixedPoolRunsItsDeclaredThreadsFromItsOwnRecords) {
  SystemThreadPoolThread* static_records = records(3);
  // No per-processor multiple here: three supplied records give three threads, bound to processors
  // 0 to 2, hence the union 0b111.
  SystemThreadPool& pool =
      declare({.thread_count = 3, .threads = static_records, .name = "tpThree", .per_cpu_affinity = 1});
  start(&pool);

  EXPECT_EQ(pool.record_count, 3u);
  EXPECT_EQ(pool.threads, static_records);
  // 0 means the pool uses the caller's records, so a stop leaves threads pointing at them.
  EXPECT_EQ(pool.records_owned, 0);
  EXPECT_EQ(pool.affinity_union, 0b111u);
  SystemThreadPoolStop(&pool);
  EXPECT_EQ(pool.threads, static_records) << "static records are kept";
}

TEST_F(ThreadPoolTest, APerProcessorPoolStartedAgainKeepsItsDeclaredCount) {
  SystemThreadPool& pool = declare({.thread_count = -2, .name = "tpRestarted", .per_cpu_affinity = 1});
  start(&pool);
  ASSERT_EQ(pool.record_count, 12u);
  SystemThreadPoolStop(&pool);
  // The per-processor pool owned its records, and threads reads null after the stop.
  EXPECT_EQ(pool.threads, nullptr);

  start(&pool);
  // The restart recomputes 12 from the declared -2, which the first start left unchanged.
  EXPECT_EQ(pool.record_count, 12u);
  EXPECT_EQ(pool.affinity_union, kAllProcessors);
  Job job;
  ASSERT_EQ(ScheduleThreadPoolWorkItem(&pool, new_item(&job), IO_NO_INCREMENT), 0);
  run_until_idle();
  EXPECT_EQ(job.finished, 1);
  obj_release(job.item);
}

TEST_F(ThreadPoolTest, AStartWithoutMemoryUnwindsAndCanBeTriedAgain) {
  SystemThreadPool& pool = declare({.thread_count = -1, .name = "tpNoMemory", .per_cpu_affinity = 1});
  // Every allocation fails, so the start must unwind. It leaves the pool unstarted with no
  // records, and scheduling on it is refused.
  km::control::fail_all_allocations(true);
  EXPECT_EQ(SystemThreadPoolStart(&pool), STATUS_INSUFFICIENT_RESOURCES);
  km::control::reset_pool_failures();

  EXPECT_EQ(pool.started, 0);
  EXPECT_EQ(pool.threads, nullptr);
  EXPECT_EQ(pool.record_count, 0u);
  Job job;
  ThreadPoolWorkItem* item = new_item(&job);
  EXPECT_EQ(ScheduleThreadPoolWorkItem(&pool, item, IO_NO_INCREMENT), STATUS_DEVICE_REMOVED);

  // After pool failures are reset, the same record starts normally.
  start(&pool);
  EXPECT_EQ(pool.record_count, kProcessors);
  obj_release(item);
}

// A pool as a module declares one: the kind starts and stops it.
SystemThreadPool gRegisteredPool{.thread_count = -1, .name = "tpTestRegistered", .per_cpu_affinity = 1};
// Registers the pool under its name so that processing the auto-init table starts and stops it.
GVI_THREAD_POOL("tpTestRegistered", gRegisteredPool);

TEST_F(ThreadPoolTest, TheKindStartsAndStopsRegisteredPools) {
  std::vector<const AutoInitEntry*> table;
  // The kind's entry goes first, then the pool's entry, and both must be registered.
  for (const char* name : {"gvThreadPools", "tpTestRegistered"}) {
    const GviRegistration* registration = mem_testing::find_registration(name);
    ASSERT_NE(registration, nullptr) << name;
    table.push_back(&registration->entry);
  }
  ASSERT_EQ(process_auto_init_table(table, AutoInitStepInit, nullptr, FALSE), STATUS_SUCCESS);
  EXPECT_EQ(gRegisteredPool.started, 1);
  EXPECT_EQ(gRegisteredPool.record_count, kProcessors);

  Job job;
  ASSERT_EQ(ScheduleThreadPoolWorkItem(&gRegisteredPool, new_item(&job), IO_NO_INCREMENT), 0);
  run_until_idle();
  EXPECT_EQ(job.finished, 1);

  // The clean-up step stops the pool, leaving it unstarted with no thread records.
  EXPECT_EQ(process_auto_init_table(table, AutoInitStepCleanup, nullptr, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(gRegisteredPool.started, 0);
  EXPECT_EQ(gRegisteredPool.threads, nullptr);
  obj_release(job.item);
}

// ---- Running items

TEST_F(ThreadPoolTest, ItemsWithOneKeyRunOneAfterTheOtherWhileAnotherKeyRunsAtOnce) {
  SystemThreadPoolThread* static_records = records(2);
  // Two threads with per_cpu_affinity unset, so either thread can take any item.
  SystemThreadPool& pool = declare({.thread_count = 2, .threads = static_records, .name = "tpKeys"});
  start(&pool);

  Gate gate;
  Job holder, waiter, other;
  holder.gate = &gate;
  // The holder takes one thread and stays at the gate. The waiter shares key 7, so it must not
  // start; key 9 can start on the second thread.
  ASSERT_EQ(ScheduleThreadPoolWorkItem(&pool, new_item(&holder, 7), IO_NO_INCREMENT), 0);
  ASSERT_EQ(ScheduleThreadPoolWorkItem(&pool, new_item(&waiter, 7), IO_NO_INCREMENT), 0);
  ASSERT_EQ(ScheduleThreadPoolWorkItem(&pool, new_item(&other, 9), IO_NO_INCREMENT), 0);
  run_until_idle();

  EXPECT_EQ(holder.runs, 1);
  EXPECT_EQ(holder.finished, 0);
  EXPECT_EQ(waiter.runs, 0) << "its key is running on the other thread";
  EXPECT_EQ(other.finished, 1) << "another key runs at once on the free thread";
  EXPECT_NE(other.thread, holder.thread);
  EXPECT_FALSE(IsThreadPoolWorkItemCompleted(waiter.item));
  EXPECT_TRUE(IsThreadPoolWorkItemCompleted(other.item));

  gate.open();
  run_until_idle();
  EXPECT_EQ(waiter.finished, 1);
  // The waiter started only after the holder finished.
  EXPECT_GT(waiter.started_at, holder.finished_at);
  for (Job* job : {&holder, &waiter, &other}) obj_release(job->item);
}

// Many items over a few keys on every thread of the pool: however the threads interleave, no two
// items of one key ever overlap.
struct KeyedJob {
  // Shared by all items of one key; a value above 0 on entry means another item of that key is
  // still running.
  std::atomic<int>* running;  // of its key
  std::atomic<int>* overlaps;
  std::atomic<int>* left;
  KEVENT* all_done;
};

VOID run_keyed_job(PVOID context) {
  auto* job = static_cast<KeyedJob*>(context);
  // fetch_add returns the previous value, so a nonzero result means an overlap with an item of the
  // same key.
  if (job->running->fetch_add(1) != 0) ++*job->overlaps;
  sleep_for(10'000);  // 1 ms: long enough for the other threads to look at the queue
  job->running->fetch_sub(1);
  // fetch_sub returns the previous value; 1 means this was the last of the 60 jobs, so the waiting
  // test is released.
  if (job->left->fetch_sub(1) == 1) KeSetEvent(job->all_done, IO_NO_INCREMENT, FALSE);
}

TEST_F(ThreadPoolTest, ItemsOfOneKeyNeverOverlapOnAnyThread) {
  SystemThreadPool& pool = declare({.thread_count = -1, .name = "tpManyKeys", .per_cpu_affinity = 0});
  start(&pool);

  // Keys are 100 + i % 3, so keys 100, 101 and 102 each get 20 of the 60 jobs.
  constexpr int kKeys = 3;
  constexpr int kJobs = 60;
  std::atomic<int> running[kKeys] = {};
  std::atomic<int> overlaps{0};
  std::atomic<int> left{kJobs};
  KEVENT all_done;
  KeInitializeEvent(&all_done, NotificationEvent, FALSE);
  std::vector<KeyedJob> jobs(kJobs);
  std::vector<ThreadPoolWorkItem*> items(kJobs);
  for (int i = 0; i < kJobs; ++i) {
    jobs[i] = {&running[i % kKeys], &overlaps, &left, &all_done};
    ASSERT_EQ(AllocateThreadPoolWorkItem(run_keyed_job, &jobs[i], nullptr, 100 + i % kKeys, &items[i]), 0);
  }
  for (ThreadPoolWorkItem* item : items) ASSERT_EQ(ScheduleThreadPoolWorkItem(&pool, item, IO_NO_INCREMENT), 0);
  // Returns once the last job has set the event. The pool is then waited on so every item counts
  // as completed before the checks.
  KeWaitForSingleObject(&all_done, Executive, KernelMode, FALSE, nullptr);

  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(WaitThreadPoolCompleteExecuting(&pool), STATUS_SUCCESS);
  for (ThreadPoolWorkItem* item : items) {
    EXPECT_TRUE(IsThreadPoolWorkItemCompleted(item));
    obj_release(item);
  }
}

TEST_F(ThreadPoolTest, AnItemBoundToAProcessorRunsOnAnyThreadOfAPoolWithoutPerProcessorThreads) {
  SystemThreadPool& pool = declare({.thread_count = -1, .name = "tpFree", .per_cpu_affinity = 0});
  start(&pool);

  Job job;
  // Processor 3 is asked for, but the pool's threads are unbound, so any of them may run the item.
  ASSERT_EQ(ScheduleThreadPoolWorkItem(&pool, new_item(&job, 0, kProcessor3), IO_NO_INCREMENT), 0);
  run_until_idle();
  EXPECT_EQ(job.finished, 1);
  EXPECT_NE(thread_index(pool, job.thread), -1);
  EXPECT_TRUE(IsThreadPoolWorkItemCompleted(job.item));
  obj_release(job.item);
}

// The routine queues its own item again on its first run, then waits at the first gate; the
// second run waits at the second.
Gate* first_gate = nullptr;
Gate* second_gate = nullptr;
// runs is incremented before the action, so the first run sees 1, queues its own item again, and
// holds at the first gate.
void requeue_then_wait(Job* job) {
  if (job->runs == 1) {
    EXPECT_EQ(ScheduleThreadPoolWorkItem(job->pool, job->item, IO_NO_INCREMENT), STATUS_SUCCESS);
    first_gate->pass();
  } else {
    second_gate->pass();
  }
}

TEST_F(ThreadPoolTest, AnItemQueuedAgainWhileItRunsIsNotDoneUntilItsLastRun) {
  SystemThreadPoolThread* record = records(1);
  SystemThreadPool& pool = declare({.thread_count = 1, .threads = record, .name = "tpAgain"});
  start(&pool);
  Gate gate1, gate2;
  first_gate = &gate1;
  second_gate = &gate2;

  Job job;
  job.action = requeue_then_wait;
  job.pool = &pool;
  ThreadPoolWorkItem* item = new_item(&job);
  ASSERT_EQ(ScheduleThreadPoolWorkItem(&pool, item, IO_NO_INCREMENT), 0);
  // The item is running and held, so it is not yet completed.
  run_until_idle();
  EXPECT_FALSE(IsThreadPoolWorkItemCompleted(item));

  gate1.open();
  run_until_idle();
  // Opening the first gate ends the first run. The lone thread then starts the second run, which
  // holds at the second gate.
  EXPECT_EQ(job.runs, 2);
  EXPECT_FALSE(IsThreadPoolWorkItemCompleted(item)) << "queued again, and running now";

  gate2.open();
  run_until_idle();
  EXPECT_EQ(job.finished, 2);
  EXPECT_TRUE(IsThreadPoolWorkItemCompleted(item));
  obj_release(item);
}

// ---- Scheduling refused

TEST_F(ThreadPoolTest, SchedulingOutsideTheStartedWindowIsRefusedAndLeavesTheItem) {
  SystemThreadPool& never_started = declare({.thread_count = -1, .name = "tpNeverStarted", .per_cpu_affinity = 1});
  SystemThreadPool& stopped = declare({.thread_count = -1, .name = "tpStopped", .per_cpu_affinity = 1});
  start(&stopped);
  SystemThreadPoolStop(&stopped);

  for (SystemThreadPool* pool : {&never_started, &stopped}) {
    Job job;
    ThreadPoolWorkItem* item = new_item(&job);
    EXPECT_EQ(ScheduleThreadPoolWorkItem(pool, item, IO_NO_INCREMENT), STATUS_DEVICE_REMOVED) << pool->name;
    // A refused schedule takes no reference, so the caller's release is the last one. Clean-up
    // then runs once, and the routine never runs.
    EXPECT_EQ(obj_header(item)->count, 1);
    EXPECT_TRUE(IsThreadPoolWorkItemCompleted(item));
    obj_release(item);
    EXPECT_EQ(job.runs, 0);
    EXPECT_EQ(job.cleanups, 1);
  }
}

// A started pool marked as not accepting refuses work as a stopping one does, keeps what it had
// queued, and takes work again once marked back; a start clears the mark.
TEST_F(ThreadPoolTest, APoolMarkedNotAcceptingRefusesWorkUntilMarkedBack) {
  SystemThreadPool& pool = bound_pool("tpMarked");
  Job queued_before, refused, accepted, after_restart;
  // Stays queued because the pool's only thread is on processor 0. It shows that marking keeps
  // queued items.
  ThreadPoolWorkItem* before = new_item(&queued_before, 0, kProcessor3);
  ASSERT_EQ(ScheduleThreadPoolWorkItem(&pool, before, IO_NO_INCREMENT), STATUS_SUCCESS);

  SetThreadPoolAcceptingWork(&pool, FALSE);
  ThreadPoolWorkItem* item = new_item(&refused);
  EXPECT_EQ(ScheduleThreadPoolWorkItem(&pool, item, IO_NO_INCREMENT), STATUS_DEVICE_REMOVED);
  EXPECT_EQ(obj_header(item)->count, 1);
  EXPECT_EQ(queued(pool), 1u) << "what was queued stays";
  obj_release(item);

  SetThreadPoolAcceptingWork(&pool, TRUE);
  item = new_item(&accepted);
  EXPECT_EQ(ScheduleThreadPoolWorkItem(&pool, item, IO_NO_INCREMENT), STATUS_SUCCESS);
  obj_release(item);
  run_until_idle();
  EXPECT_EQ(accepted.runs, 1);
  EXPECT_EQ(refused.runs, 0);
  EXPECT_EQ(refused.cleanups, 1);

  // The pool is left marked before the stop; the restart must clear the mark for the next schedule
  // to succeed.
  SetThreadPoolAcceptingWork(&pool, FALSE);
  SystemThreadPoolStop(&pool);
  start(&pool);
  item = new_item(&after_restart);
  EXPECT_EQ(ScheduleThreadPoolWorkItem(&pool, item, IO_NO_INCREMENT), STATUS_SUCCESS);
  obj_release(item);
  run_until_idle();
  EXPECT_EQ(after_restart.runs, 1);
  obj_release(before);
  // The item was queued before the stop and was never run.
  EXPECT_EQ(queued_before.runs, 0) << "bound to a processor the pool has no thread on";
}

TEST_F(ThreadPoolTest, SchedulingAQueuedItemAgainIsRefusedAndKeepsTheQueue) {
  SystemThreadPool& pool = bound_pool("tpBound");

  Job job, behind;
  ThreadPoolWorkItem* item = new_item(&job, 0, kProcessor3);
  ASSERT_EQ(ScheduleThreadPoolWorkItem(&pool, item, IO_NO_INCREMENT), 0);
  ASSERT_EQ(ScheduleThreadPoolWorkItem(&pool, new_item(&behind, 0, kProcessor3), IO_NO_INCREMENT), 0);
  run_until_idle();

  // The item is already queued, so scheduling it again is refused. The queue still holds two items
  // and the item's count stays at 2.
  EXPECT_EQ(ScheduleThreadPoolWorkItem(&pool, item, IO_NO_INCREMENT), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(queued(pool), 2u);
  EXPECT_EQ(pool.queue.Flink, &item->queue_link) << "still first, and once";
  EXPECT_EQ(obj_header(item)->count, 2) << "the caller's and the queue's";
  EXPECT_FALSE(IsThreadPoolWorkItemCompleted(item));

  // Removal drops the queue's reference without running the item. Clean-up waits for the caller's
  // release.
  EXPECT_EQ(RemoveAllScheduledWorkItemsInThePool(&pool), STATUS_SUCCESS);
  EXPECT_EQ(queued(pool), 0u);
  EXPECT_EQ(obj_header(item)->count, 1);
  EXPECT_TRUE(IsThreadPoolWorkItemCompleted(item));
  EXPECT_EQ(job.cleanups, 0) << "the caller still holds it";
  obj_release(item);
  obj_release(behind.item);
  EXPECT_EQ(job.cleanups, 1);
  EXPECT_EQ(job.runs, 0);
  EXPECT_EQ(behind.runs, 0);
}

TEST_F(ThreadPoolTest, SchedulingADyingItemIsRefused) {
  SystemThreadPoolThread* record = records(1);
  SystemThreadPool& pool = declare({.thread_count = 1, .threads = record, .name = "tpDying"});
  start(&pool);

  // An item whose last reference is going: its count is 0 already.
  struct {
    // A zeroed ObjHeader placed directly before the item gives it a count of 0.
    ObjHeader header;
    ThreadPoolWorkItem item;
  } dying{};
  Job job;
  // The aggregate fills the item's fields in declaration order, with both links left empty.
  dying.item = {&job, 0, do_job, clean_up_job, kAnyProcessor, {}, {}};
  EXPECT_EQ(ScheduleThreadPoolWorkItem(&pool, &dying.item, IO_NO_INCREMENT), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(dying.header.count, 0);
  // The link was never written, so the item was not queued.
  EXPECT_EQ(dying.item.queue_link.Flink, nullptr);
  run_until_idle();
  EXPECT_EQ(job.runs, 0);
}

TEST_F(ThreadPoolTest, SchedulingWithoutPoolOrItemIsRefused) {
  SystemThreadPoolThread* record = records(1);
  SystemThreadPool& pool = declare({.thread_count = 1, .threads = record, .name = "tpArguments"});
  start(&pool);
  Job job;
  ThreadPoolWorkItem* item = new_item(&job);
  EXPECT_EQ(ScheduleThreadPoolWorkItem(nullptr, item, IO_NO_INCREMENT), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ScheduleThreadPoolWorkItem(&pool, nullptr, IO_NO_INCREMENT), STATUS_INVALID_PARAMETER);
  // Refusal for a null pool or item leaves the caller's single reference untouched.
  EXPECT_EQ(obj_header(item)->count, 1);
  obj_release(item);
}

// ---- Discarding and waiting

// What discards the queue, and what the pool does with work afterwards.
struct DiscardCase {
  const char* name;
  // How the queue is discarded; later_schedule is the status expected when scheduling after it.
  void (*discard)(SystemThreadPool* pool);
  NTSTATUS later_schedule;
  const char* why;
};

void PrintTo(const DiscardCase& discard, std::ostream* os) { *os << discard.name; }

// Captureless lambdas convert to plain function pointers, as the discard field needs.
const DiscardCase kDiscards[] = {
    {"Stop", [](SystemThreadPool* pool) { SystemThreadPoolStop(pool); }, STATUS_DEVICE_REMOVED,
     "a stopped pool takes no work"},
    {"RemoveAll", [](SystemThreadPool* pool) { EXPECT_EQ(RemoveAllScheduledWorkItemsInThePool(pool), STATUS_SUCCESS); },
     STATUS_SUCCESS, "the pool goes on"},
};

class ThreadPoolDiscardTest : public ThreadPoolTest, public ::testing::WithParamInterface<DiscardCase> {};

INSTANTIATE_TEST_SUITE_P(ThreadPoolDiscards, ThreadPoolDiscardTest, ::testing::ValuesIn(kDiscards),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_P(ThreadPoolDiscardTest, QueuedItemsAreDroppedUnrunAndCleanedUpAfterThePoolsLockIsReleased) {
  const DiscardCase& discard = GetParam();
  // The bound pool keeps all three processor-3 items queued, so discarding finds them unrun.
  SystemThreadPool& pool = bound_pool("tpDiscarding");
  Job jobs[3];
  for (Job& job : jobs) {
    job.pool = &pool;
    ThreadPoolWorkItem* item = new_item(&job, 0, kProcessor3);
    ASSERT_EQ(ScheduleThreadPoolWorkItem(&pool, item, IO_NO_INCREMENT), 0);
    // Dropping the caller's reference makes discarding the release that triggers each clean-up.
    obj_release(item);  // the queue holds the last reference
  }
  run_until_idle();
  EXPECT_EQ(jobs[0].cleanups, 0);

  discard.discard(&pool);
  EXPECT_EQ(queued(pool), 0u);
  for (Job& job : jobs) {
    EXPECT_EQ(job.runs, 0);
    EXPECT_EQ(job.cleanups, 1);
    EXPECT_EQ(job.cleanup_irql, PASSIVE_LEVEL);
    // A null owner shows each clean-up ran after the pool's lock was released.
    EXPECT_EQ(job.pool_lock_owner_at_cleanup, nullptr);
  }

  Job later;
  ThreadPoolWorkItem* item = new_item(&later);
  EXPECT_EQ(ScheduleThreadPoolWorkItem(&pool, item, IO_NO_INCREMENT), discard.later_schedule) << discard.why;
  run_until_idle();
  // Only the RemoveAll case accepts and runs the later item.
  EXPECT_EQ(later.finished, discard.later_schedule == STATUS_SUCCESS ? 1 : 0);
  obj_release(item);
}

TEST_F(ThreadPoolTest, WaitingForThePoolBlocksAtPassiveLevelUntilItsItemsHaveRun) {
  SystemThreadPool& pool = declare({.thread_count = -1, .name = "tpWaited", .per_cpu_affinity = 0});
  start(&pool);
  EXPECT_EQ(WaitThreadPoolCompleteExecuting(&pool), STATUS_SUCCESS) << "nothing runs";

  Job slow;
  // 10'000'000 units of 100 ns is 1 s. The item is still sleeping when the wait starts, after runs
  // has been confirmed as 1.
  slow.delay = 10'000'000;  // 1 s
  ASSERT_EQ(ScheduleThreadPoolWorkItem(&pool, new_item(&slow), IO_NO_INCREMENT), 0);
  run_until_idle();
  ASSERT_EQ(slow.runs, 1);
  ULONGLONG before = KeQueryInterruptTime();

  EXPECT_EQ(WaitThreadPoolCompleteExecuting(&pool), STATUS_SUCCESS);
  EXPECT_EQ(slow.finished, 1);
  // Interrupt time is also counted in 100 ns units, so at least 10'000'000 means the wait lasted
  // the full second.
  EXPECT_GE(KeQueryInterruptTime() - before, 10'000'000u);
  obj_release(slow.item);
}

TEST_F(ThreadPoolTest, WaitingForThePoolCoversTheCleanUpOfAnItemTheQueueHeldLast) {
  SystemThreadPool& pool = declare({.thread_count = -1, .name = "tpCleanedUp", .per_cpu_affinity = 0});
  start(&pool);
  Job job;
  // Held for 1 s so that a wait returning early would find cleanups still at 0.
  job.cleanup_delay = 10'000'000;  // 1 s
  ThreadPoolWorkItem* item = new_item(&job);
  ASSERT_EQ(ScheduleThreadPoolWorkItem(&pool, item, IO_NO_INCREMENT), 0);
  obj_release(item);  // the queue's reference is the last
  run_until_idle();
  ASSERT_EQ(job.finished, 1);

  EXPECT_EQ(WaitThreadPoolCompleteExecuting(&pool), STATUS_SUCCESS);
  EXPECT_EQ(job.cleanups, 1) << "the thread ran the clean-up before it counted as idle";
}

// The held item keeps the pool busy. At APC and DISPATCH level the wait only tests and reports
// STATUS_INVALID_LEVEL instead of blocking.
TEST_F(ThreadPoolTest, WaitingForThePoolAbovePassiveLevelOnlyTests) {
  SystemThreadPool& pool = declare({.thread_count = -1, .name = "tpTested", .per_cpu_affinity = 0});
  start(&pool);
  Gate gate;
  Job held;
  held.gate = &gate;
  ASSERT_EQ(ScheduleThreadPoolWorkItem(&pool, new_item(&held), IO_NO_INCREMENT), 0);
  run_until_idle();

  for (KIRQL irql : {KIRQL{APC_LEVEL}, KIRQL{DISPATCH_LEVEL}}) {
    KIRQL previous;
    KeRaiseIrql(irql, &previous);
    EXPECT_EQ(WaitThreadPoolCompleteExecuting(&pool), STATUS_INVALID_LEVEL) << int{irql};
    KeLowerIrql(previous);
  }

  gate.open();
  run_until_idle();
  KIRQL previous;
  // Once the held item has finished, the same test at DISPATCH level finds nothing running and
  // reports success.
  KeRaiseIrql(DISPATCH_LEVEL, &previous);
  EXPECT_EQ(WaitThreadPoolCompleteExecuting(&pool), STATUS_SUCCESS);
  KeLowerIrql(previous);
  obj_release(held.item);
}

}  // namespace
