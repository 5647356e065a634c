/*
 * Runs the tracers against the console logger fixture, capturing standard output and comparing the
 * statements it keeps for a thread, so expectations show the severity column and the indentation.
 * Levels up to SetLimit's value are enabled; a limit of 2 turns on both function tracing and
 * indentation. The tests cover start and end forms, two columns per indent step, exception forms,
 * null names, source positions and per-thread indentation.
 */
#include "um_common/trace.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/clock.h"
#include "testing/um_common/console_log.h"
#include "um/control/modules.h"
#include "um_common/log.h"

namespace trace_test {

class TraceTest : public console_log_testing::ConsoleLoggerTest {
 protected:
  // What the lines of thread 2 say while the action runs.
  template <class Action>
  static std::string Logged(Action action) {
    ::testing::internal::CaptureStdout();
    action();
    return console_log_testing::Statements(::testing::internal::GetCapturedStdout());
  }
};

TEST_F(TraceTest, AScopeLogsItsStartAndItsDurationOnTheVirtualClock) {
  SetLimit(2);
  const std::string logged = Logged([] {
    CTimedScopeTrace trace(u"Refresh", 1, LogSeverity::kInfo, u"refresh.cpp", 10);
    // Moves the virtual clock so the succeeded line shows 1234 ms.
    advance(platform::milliseconds(1234));
    UM_LOG(1) << u"inside";
  });
  // Level 1 is within the limit of 2, and because level 2 is on, the inner line is indented by two
  // columns.
  EXPECT_EQ(logged, "INFO  | Refresh - starting\nINFO  |   inside\nINFO  | Refresh - succeeded (1234 ms)\n");
}

TEST_F(TraceTest, ATraceAboveTheLimitWritesNothingYetIndentsWhileLevelTwoIsOn) {
  SetLimit(3);
  const std::string logged = Logged([] {
    CTimedScopeTrace trace(u"Poll", 5, LogSeverity::kDbg, u"poll.cpp", 1);
    UM_LOG(1) << u"inside";
  });
  EXPECT_EQ(logged, "INFO  |   inside\n");
}

TEST_F(TraceTest, WithoutLevelTwoNothingIsIndented) {
  SetLimit(1);
  const std::string logged = Logged([] {
    CTimedScopeTrace trace(u"Start", 1, LogSeverity::kWarn, u"start.cpp", 1);
    UM_LOG(1) << u"inside";
  });
  // With limit 1 the trace's lines appear unindented, and the clock, which is not moved, gives 0
  // ms.
  EXPECT_EQ(logged, "WARN  | Start - starting\nINFO  | inside\nWARN  | Start - succeeded (0 ms)\n");
}

TEST_F(TraceTest, NestedTracersIndentTwoColumnsPerLevel) {
  SetLimit(2);
  const std::string logged = Logged([] {
    CTimedScopeTrace outer(u"a", 2, LogSeverity::kDbg, u"n.cpp", 1);
    CTimedScopeTrace middle(u"b", 2, LogSeverity::kDbg, u"n.cpp", 2);
    CFunctionTracer inner(u"c", u"n.cpp", 3);
    UM_LOG(1) << u"deepest";
  });
  // Each of the three opens one step, so lines from inside c sit six columns in. The end lines
  // come out in reverse order, each with its start line's indentation.
  EXPECT_EQ(logged,
            "DBG   | a - starting\nDBG   |   b - starting\nDBG   |     Entering c\nINFO  |       deepest\n"
            "DBG   |     Exiting c\nDBG   |   b - succeeded (0 ms)\nDBG   | a - succeeded (0 ms)\n");
}

TEST_F(TraceTest, AScopeLeftByAThrowLogsTheFailedForm) {
  SetLimit(2);
  const std::string logged = Logged([] {
    try {
      CTimedScopeTrace trace(u"Load", 1, LogSeverity::kError, u"load.cpp", 1);
      throw std::runtime_error("load");
    } catch (const std::runtime_error&) {
    }
  });
  // The throw comes after construction, so the end line is the failed form, without a duration.
  EXPECT_EQ(logged, "ERROR | Load - starting\nERROR | *** EXCEPTION: Load - failed\n");
}

// Runs a trace in its destructor, while the exception that leaves the scope unwinds.
struct TracesWhileUnwinding {
  ~TracesWhileUnwinding() {
    CTimedScopeTrace trace(u"Cleanup", 1, LogSeverity::kInfo, u"cleanup.cpp", 1);
    CFunctionTracer tracer(u"Release", u"cleanup.cpp", 2);
  }
};

// The destructor runs during unwinding. The scope trace sees an exception in flight both when
// built and when ended, so it succeeds, and Release is indented under Cleanup.
TEST_F(TraceTest, AScopeEnteredDuringUnwindingLogsTheSucceededForm) {
  SetLimit(2);
  const std::string logged = Logged([] {
    try {
      TracesWhileUnwinding cleanup;
      throw std::runtime_error("unwinding");
    } catch (const std::runtime_error&) {
    }
  });
  // The function tracer knows only whether an exception is in flight.
  EXPECT_EQ(logged,
            "INFO  | Cleanup - starting\nDBG   |   Entering Release\nDBG   |   *** EXCEPTION Exiting Release\n"
            "INFO  | Cleanup - succeeded (0 ms)\n");
}

struct FunctionCase {
  LogLevel limit;
  bool throws;
  const char* expected;
};

class FunctionTracerTest : public TraceTest, public ::testing::WithParamInterface<FunctionCase> {};

TEST_P(FunctionTracerTest, LogsItsForms) {
  const FunctionCase& c = GetParam();
  SetLimit(c.limit);
  const std::string logged = Logged([&c] {
    try {
      CFunctionTracer tracer(u"CServiceModule::Run", u"service.cpp", 40);
      UM_LOG(1) << u"body";
      if (c.throws) throw std::runtime_error("run");
    } catch (const std::runtime_error&) {
    }
  });
  EXPECT_EQ(logged, c.expected);
}

// With limit 1 the function tracer writes nothing and the body is not indented; with limit 2 a
// throw changes only the exiting line.
INSTANTIATE_TEST_SUITE_P(
    Forms, FunctionTracerTest,
    ::testing::Values(
        FunctionCase{2, false, "DBG   | Entering CServiceModule::Run\nINFO  |   body\nDBG   | Exiting CServiceModule::Run\n"},
        FunctionCase{2, true,
                     "DBG   | Entering CServiceModule::Run\nINFO  |   body\n"
                     "DBG   | *** EXCEPTION Exiting CServiceModule::Run\n"},
        FunctionCase{1, false, "INFO  | body\n"}));

TEST_F(TraceTest, WithoutANameTheStartShowsNull) {
  SetLimit(2);
  const std::string logged = Logged([] {
    CTimedScopeTrace trace(nullptr, 1, LogSeverity::kInfo, u"x.cpp", 1);
    CFunctionTracer tracer(nullptr, u"x.cpp", 2);
  });
  // The start lines show <NULL>, while the end lines use the empty name. The function tracer ends
  // first and prints Exiting followed by a space.
  EXPECT_EQ(logged,
            "INFO  | <NULL> - starting\nDBG   |   Entering <NULL>\nDBG   |   Exiting \nINFO  |  - succeeded (0 ms)\n");
}

TEST_F(TraceTest, LinesShowTheTracersSourcePosition) {
  SetLimit(2);
  ::testing::internal::CaptureStdout();
  {
    CTimedScopeTrace trace(u"Op", 1, LogSeverity::kInfo, u"C:\\src\\op.cpp", 77);
  }
  // The raw output is read because the position column is not part of the statements. It shows the
  // file name without its directory, followed by the line number in parentheses.
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("| op.cpp(77)                     |"), std::string::npos) << printed;
}

TEST_F(TraceTest, ResettingAnIndentTakesBackEveryStepOnce) {
  SetLimit(2);
  const std::string logged = Logged([] {
    CLogIndent indent;
    indent.Indent();
    indent.Indent();
    UM_LOG(1) << u"two";
    indent.Reset();
    UM_LOG(1) << u"none";
    indent.Reset();
    UM_LOG(1) << u"still none";
  });
  // Two steps give four columns. The first Reset takes back both, and the second finds nothing to
  // undo.
  EXPECT_EQ(logged, "INFO  |     two\nINFO  | none\nINFO  | still none\n");
}

// Thread 3 logs inside a scope of its own while thread 2's trace is open: neither shifts the other.
TEST_F(TraceTest, ThreadsNeverShiftEachOthersLines) {
  SetLimit(2);
  std::mutex lock;
  std::condition_variable turn;
  // The steps order the two threads: 1 after Main starts, 2 after Other starts, 3 after main
  // inside is logged, and 4 after Other has ended.
  int step = 0;
  auto waitFor = [&](int wanted) {
    std::unique_lock hold(lock);
    turn.wait(hold, [&] { return step == wanted; });
  };
  auto next = [&] {
    std::lock_guard hold(lock);
    ++step;
    turn.notify_all();
  };
  ::testing::internal::CaptureStdout();
  std::thread other([&] {
    // Gives this thread's lines the thread id 3, so Statements can tell them apart from thread
    // 2's.
    um::control::set_current_thread_id(3);
    waitFor(1);
    UM_LOG(1) << u"other before";
    {
      CTimedScopeTrace trace(u"Other", 1, LogSeverity::kInfo, u"o.cpp", 1);
      next();
      waitFor(3);
      UM_LOG(1) << u"other inside";
    }
    next();
  });
  {
    CTimedScopeTrace trace(u"Main", 1, LogSeverity::kInfo, u"m.cpp", 1);
    next();
    waitFor(2);
    UM_LOG(1) << u"main inside";
    next();
    waitFor(4);
  }
  UM_LOG(1) << u"main after";
  other.join();
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(console_log_testing::Statements(printed, 2),
            "INFO  | Main - starting\nINFO  |   main inside\nINFO  | Main - succeeded (0 ms)\nINFO  | main after\n");
  // The line other before is not indented although Main is open at that moment, and Main's indent
  // does not reach thread 3's lines.
  EXPECT_EQ(console_log_testing::Statements(printed, 3),
            "INFO  | other before\nINFO  | Other - starting\nINFO  |   other inside\nINFO  | Other - succeeded (0 ms)\n");
}

}  // namespace trace_test
