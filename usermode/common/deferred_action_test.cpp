/*
 * Tests CDeferredAction under the test clock, where time moves only through advance, Sleep and
 * waits, and run_until_idle lets the threads run until they block. The tests cover when runs
 * happen, Stop from outside and from the worker itself, a repeated Start, a predicate guard,
 * logging and thread priorities, a slow or failing COM join, and a hung action that gets dumped
 * and terminated. Statements reduces captured console output to severity and text so the logs can
 * be compared. TearDown clears the scripted COM joins and the recorded priorities between tests.
 */
#include "um_common/deferred_action.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "testing/um_common/console_log.h"
#include "um/control/threads.h"
#include "um/file.h"
#include "um/time.h"

namespace deferred_action_test {

using Worker = CDeferredAction<WPSkipFirstWait<WPSleep>, 0xFFFFFFFF>;
using ComWorker = CDeferredAction<WPSkipFirstWait<WPSleep>, COINIT_MULTITHREADED>;

// The severity and text of the lines printed (only those of `thread` unless it is 0), in order,
// the worker's thread ID written as "<worker>".
std::string Statements(const std::string& printed, DWORD worker, DWORD thread = 0) {
  // Builds the identifier column of the chosen thread, right-aligned to five places. For thread 2
  // it is "    1     2 | ".
  std::string identifiers = std::to_string(thread);
  identifiers = "    1 " + std::string(identifiers.size() < 5 ? 5 - identifiers.size() : 0, ' ') + identifiers + " | ";
  std::string statements;
  size_t at = 0;
  while (at < printed.size()) {
    // Lines end in CRLF; a last line without one runs to the end.
    size_t end = printed.find("\r\n", at);
    if (end == std::string::npos) end = printed.size();
    const std::string line = printed.substr(at, end - at);
    at = end + 2;
    if (thread != 0 && line.find(identifiers) == std::string::npos) continue;
    // Time, source and identifiers come first, each followed by " | ".
    size_t bar = 0;
    for (int column = 0; column < 3 && bar != std::string::npos; ++column) {
      bar = line.find(" | ", bar == 0 ? 0 : bar + 3);
    }
    // Lines with fewer than three separators carry no statement and are dropped.
    if (bar == std::string::npos) continue;
    std::string text = line.substr(bar + 3);
    const std::string id = std::to_string(worker);
    // Worker 0 leaves the text as it is. Otherwise each occurrence of the ID becomes "<worker>",
    // so the expectations need not know the ID.
    for (size_t found = text.find(id); worker != 0 && found != std::string::npos; found = text.find(id, found)) {
      text.replace(found, id.size(), "<worker>");
    }
    statements += text + "\n";
  }
  return statements;
}

class DeferredActionTest : public console_log_testing::ConsoleLoggerTest {
 protected:
  void TearDown() override {
    um::control::script_com_joins({});
    um::control::forget_priorities();
    console_log_testing::ConsoleLoggerTest::TearDown();
  }
  static ULONGLONG Now() { return GetTickCount64(); }
};

// What the action saw: the tick of each run's start, and the thread it ran on.
struct Runs {
  std::mutex mutex;
  std::vector<ULONGLONG> at;
  std::atomic<DWORD> thread{0};

  // `thread` is atomic, so only the tick list needs the mutex.
  void Record() {
    thread = GetCurrentThreadId();
    std::lock_guard lock(mutex);
    at.push_back(GetTickCount64());
  }
  std::vector<ULONGLONG> Since(ULONGLONG start) {
    std::lock_guard lock(mutex);
    std::vector<ULONGLONG> relative;
    for (ULONGLONG tick : at) relative.push_back(tick - start);
    return relative;
  }
};

TEST_F(DeferredActionTest, RunsAtOnceThenOnePeriodAfterEachActionEnds) {
  Runs runs;
  Worker worker;
  worker.m_period = 10000;
  const ULONGLONG start = Now();
  ASSERT_TRUE(worker.Start([&runs] {
    runs.Record();
    Sleep(3000);
  }));
  advance(platform::milliseconds(30000));
  EXPECT_TRUE(worker.Stop());
  // The period counts from the end of each action: 0 + 3000 + 10000 = 13000, then 26000, and the
  // next run at 39000 falls past the 30000 advanced.
  EXPECT_EQ(runs.Since(start), (std::vector<ULONGLONG>{0, 13000, 26000}));
}

TEST_F(DeferredActionTest, AChangedPeriodAppliesAtTheNextWait) {
  Runs runs;
  Worker worker;
  worker.m_period = 1000;
  const ULONGLONG start = Now();
  ASSERT_TRUE(worker.Start([&runs] { runs.Record(); }));
  advance(platform::milliseconds(500));
  worker.m_period = 5000;
  advance(platform::milliseconds(6000));
  worker.Stop();
  // The wait already under way keeps 1000. The new 5000 first applies after the run at 1000,
  // giving 6000, and 11000 is never reached.
  EXPECT_EQ(runs.Since(start), (std::vector<ULONGLONG>{0, 1000, 6000}));
}

TEST_F(DeferredActionTest, AStopDuringTheWaitEndsItAtOnce) {
  Runs runs;
  Worker worker;
  worker.m_period = 10000;
  ASSERT_TRUE(worker.Start([&runs] { runs.Record(); }));
  advance(platform::milliseconds(500));
  const ULONGLONG before = Now();
  EXPECT_TRUE(worker.Stop());
  // No test time passes while the stop ends the wait, and a second Stop reports that there is
  // nothing left to stop.
  EXPECT_EQ(Now(), before);
  EXPECT_FALSE(worker.Stop());
  EXPECT_EQ(runs.Since(0).size(), 1u);
}

TEST_F(DeferredActionTest, AStopDuringTheActionEndsItWhenTheActionReturns) {
  Runs runs;
  Worker worker;
  worker.m_period = 10000;
  const ULONGLONG start = Now();
  ASSERT_TRUE(worker.Start([&runs] {
    runs.Record();
    Sleep(4000);
  }));
  advance(platform::milliseconds(1000));
  EXPECT_TRUE(worker.Stop());
  // Stop waits until the 4000 ms action returns, and no run follows.
  EXPECT_EQ(Now() - start, 4000u);
  EXPECT_EQ(runs.Since(start), std::vector<ULONGLONG>{0});
}

TEST_F(DeferredActionTest, StartOnARunningWorkerFailsAndKeepsItsAction) {
  std::atomic<int> first{0};
  std::atomic<int> second{0};
  Worker worker;
  worker.m_period = 1000;
  ASSERT_TRUE(worker.Start([&first] { ++first; }));
  EXPECT_FALSE(worker.Start([&second] { ++second; }));
  advance(platform::milliseconds(2500));
  worker.Stop();
  // Only the first action runs, at 0, 1000 and 2000 within the 2500 advanced.
  EXPECT_EQ(first.load(), 3);
  EXPECT_EQ(second.load(), 0);
}

TEST_F(DeferredActionTest, APredicateGuardsTheAction) {
  std::atomic<int> asked{0};
  std::atomic<int> ran{0};
  Worker worker;
  worker.m_period = 1000;
  ASSERT_TRUE(worker.Start([&asked] { return ++asked % 2 == 0; }, [&ran] { ++ran; }));
  advance(platform::milliseconds(3500));
  worker.Stop();
  // The predicate is asked at 0, 1000, 2000 and 3000, and the action runs only when the count is
  // even.
  EXPECT_EQ(asked.load(), 4);
  EXPECT_EQ(ran.load(), 2);
}

TEST_F(DeferredActionTest, StopOnTheWorkersOwnThreadDoesNotWait) {
  Worker worker;
  worker.m_period = 1000;
  std::atomic<int> stops{0};
  std::atomic<bool> stopped{false};
  ASSERT_TRUE(worker.Start([&] {
    // On the second run the worker stops itself. Stop has to return here rather than wait for the
    // thread it is running on.
    if (stops++ == 1) stopped = worker.Stop();
  }));
  advance(platform::milliseconds(5000));
  EXPECT_TRUE(stopped.load());
  // No run follows the self-stop, even though 5000 ms pass.
  EXPECT_EQ(stops.load(), 2);
  EXPECT_FALSE(worker.Stop());
}

// A worker that stops itself in its first run has still started: its start is over before the run.
TEST_F(DeferredActionTest, AWorkerThatStopsItselfInItsFirstRunHasStarted) {
  SetLimit(2);
  Worker worker;
  std::atomic<bool> stopped{false};
  std::atomic<DWORD> thread{0};
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(worker.Start([&] {
    thread = GetCurrentThreadId();
    stopped = worker.Stop();
  }));
  run_until_idle();
  const DWORD id = thread.load();
  EXPECT_EQ(Statements(::testing::internal::GetCapturedStdout(), id),
            "DBG   | Thread <worker> is created for deferred action servicing\n"
            "DBG   | Started DoWork thread <worker>\n"
            "DBG   | Stopping thread <worker>\n"
            "DBG   | Thread <worker> is stopped\n"
            "DBG   | Stopped DoWork thread <worker>\n");
  EXPECT_TRUE(stopped.load());
  EXPECT_FALSE(worker.Stop());
  // The worker's priority is raised while it starts and set back to normal afterwards.
  EXPECT_EQ(um::control::priorities_set(id), (std::vector<int>{THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_NORMAL}));
}

TEST_F(DeferredActionTest, TheWorkerLogsItsLifeAndRunsRaisedWhileItStarts) {
  SetLimit(3);
  Runs runs;
  ::testing::internal::CaptureStdout();
  {
    Worker worker;
    ASSERT_TRUE(worker.Start([&runs] { runs.Record(); }));
    run_until_idle();
    worker.Stop();
  }
  const DWORD id = runs.thread.load();
  const std::string printed = ::testing::internal::GetCapturedStdout();
  // Passing the worker's ID as the thread filter keeps only the lines the worker thread logs
  // itself.
  EXPECT_EQ(Statements(printed, id, id),
            "DBG   | Worker thread initialization\n"
            "DBG   | Started DoWork thread <worker>\n"
            "DBG   | Stopped DoWork thread <worker>\n");
  // Thread 2 is the side that calls Start and Stop, and logs the thread's creation and stopping.
  EXPECT_EQ(Statements(printed, id, 2),
            "DBG   | Thread <worker> is created for deferred action servicing\n"
            "DBG   | Stopping thread <worker>\n"
            "DBG   | Thread <worker> is stopped\n");
  EXPECT_EQ(um::control::priorities_set(id),
            (std::vector<int>{THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_NORMAL}));
}

TEST_F(DeferredActionTest, AComJoinSlowerThanTheStartWaitLogsTheTimeOutAndTheWorkerGoesOn) {
  SetLimit(3);
  // The COM join takes 1500 ms and then succeeds.
  um::control::script_com_joins({{1500, S_OK}});
  Runs runs;
  ComWorker worker;
  worker.m_period = 10000;
  const ULONGLONG start = Now();
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(worker.Start([&runs] {
    runs.Record();
    EXPECT_EQ(um::control::com_joins_of_current_thread(), 1u);
  }));
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("WARN  | Worker thread initialization timeout. Deadlock?"), std::string::npos);
  // Start gives up waiting after 1000 ms and logs the timeout, but still returns true.
  EXPECT_EQ(Now() - start, 1000u);
  advance(platform::milliseconds(1000));
  worker.Stop();
  // The action runs only once the join finishes at 1500. After Stop no thread remains joined to
  // COM.
  EXPECT_EQ(runs.Since(start), std::vector<ULONGLONG>{1500});
  EXPECT_EQ(um::control::threads_in_com(), 0u);
}

TEST_F(DeferredActionTest, AComWorkerThatCannotJoinComDoesNotStart) {
  SetLimit(3);
  um::control::script_com_joins({{0, E_FAIL}});
  std::atomic<int> ran{0};
  ComWorker worker;
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(worker.Start([&ran] { ++ran; }));
  const std::string statements = Statements(::testing::internal::GetCapturedStdout(), 0);
  // The failed join's HRESULT is logged as a signed number, and Start then reports that the thread
  // ended before it initialised.
  EXPECT_EQ(statements,
            "DBG   | Worker thread initialization\n"
            "ERROR | Unable to start the deferred action: -2147467259\n"
            "ERROR | Worker thread has been terminated before initialized\n"
            "ERROR | Couldn't start worker thread. Error: 3221225473\n");
  EXPECT_FALSE(worker.Stop());
  // The action was dropped: the worker starts afresh.
  EXPECT_TRUE(worker.Start([&ran] { ++ran; }));
  run_until_idle();
  worker.Stop();
  EXPECT_EQ(ran.load(), 1);
}

TEST_F(DeferredActionTest, AHungActionIsDumpedTerminatedAndTheWorkerRunsAgain) {
  SetLimit(3);
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<int> runs{0};
  std::atomic<bool> resumed{false};
  std::atomic<DWORD> thread{0};
  Worker worker;
  worker.m_period = 1000;
  ASSERT_TRUE(worker.Start([&] {
    thread = GetCurrentThreadId();
    if (runs++ == 0) {
      // The first run blocks on an event that is never set before Stop.
      WaitForSingleObject(never, INFINITE);
      resumed = true;
    }
  }));
  run_until_idle();
  const ULONGLONG start = Now();
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(worker.Stop());
  const std::string statements = Statements(::testing::internal::GetCapturedStdout(), thread.load(), 2);
  // Stop waits 600000 ms for the hung action before writing a dump and terminating the thread.
  EXPECT_EQ(Now() - start, 600000u);
  EXPECT_EQ(statements,
            "DBG   | Stopping thread <worker>\n"
            "INFO  | CreateDumpInt C:\\Windows\\Temp\\test_00000000_2024_01_01__00_10_00.dmp - starting\n"
            "DBG   |   MinidumpWriteDump true\n"
            "INFO  | CreateDumpInt C:\\Windows\\Temp\\test_00000000_2024_01_01__00_10_00.dmp - succeeded (0 ms)\n"
            "DBG   | Thread <worker> is terminated\n"
            "DBG   | Thread <worker> is stopped\n");
  EXPECT_TRUE(std::filesystem::exists(host_path(u"C:\\Windows\\Temp\\test_00000000_2024_01_01__00_10_00.dmp")));

  // The terminated thread never runs the action's code again, even once its wait could end.
  SetEvent(never);
  advance(platform::milliseconds(1000));
  EXPECT_FALSE(resumed.load());

  // The worker starts again and runs its action.
  worker.m_firstWaitDone = false;
  EXPECT_TRUE(worker.StartWorker());
  run_until_idle();
  EXPECT_EQ(runs.load(), 2);
  EXPECT_TRUE(worker.Stop());
  CloseHandle(never);
}

}  // namespace deferred_action_test
