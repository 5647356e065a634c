// The debug print routines: what reaches the sink, the DbgPrintEx filter, and that lines from
// many threads arrive whole and one at a time.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "km/control/debug.h"
#include "km/debug.h"
#include "km/status.h"

namespace {

// Collects what is printed while it lives; restores the default sink and filters afterwards.
class CapturedLines {
 public:
  CapturedLines() {
    // The sink runs under the debug output's mutex, so appends from several threads never overlap.
    km::control::set_debug_sink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  ~CapturedLines() {
    // Going back to an empty sink restores standard error. Clearing the filters stops one test's
    // filter from affecting later tests.
    km::control::set_debug_sink({});
    km::control::clear_debug_filters();
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

ULONG print_with_prefix(PCSTR prefix, PCSTR format, ...) {
  va_list arguments;
  va_start(arguments, format);
  // Passes the va_list through at error level for the driver component, so tests can exercise the
  // prefix path.
  ULONG status = vDbgPrintExWithPrefix(prefix, DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, format, arguments);
  va_end(arguments);
  return status;
}

ULONG print_v(ULONG level, PCSTR format, ...) {
  va_list arguments;
  va_start(arguments, format);
  ULONG status = vDbgPrintEx(DPFLTR_IHVNETWORK_ID, level, format, arguments);
  va_end(arguments);
  return status;
}

TEST(DebugPrintTest, EachCallIsOneLineWithoutItsLineFeed) {
  CapturedLines captured;
  // "%ud" is %u followed by a literal d, so 13 prints as "13d".
  EXPECT_EQ(DbgPrint("Init %ud items of %s\n", 13u, "gvHashLists"), ULONG(STATUS_SUCCESS));
  DbgPrint("no line feed");
  // Only the trailing line feed is stripped, so the inner one stays in the same line.
  DbgPrint("two\nlines\n");
  DbgPrint("\n");
  // After stripping, "\n" becomes an empty line. An empty string is never delivered at all.
  DbgPrint("");
  EXPECT_EQ(captured.lines(),
            (std::vector<std::string>{"Init 13d items of gvHashLists", "no line feed", "two\nlines", ""}));
}

TEST(DebugPrintTest, ThePrefixLeadsTheSameLine) {
  CapturedLines captured;
  // The lengths are in bytes: 6 bytes are the three UTF-16 units of "abc".
  UNICODE_STRING name{6, 6, const_cast<PWCH>(u"abc")};
  EXPECT_EQ(print_with_prefix("[Driver] | ", "opened %wZ: 0x%08X\n", &name, 0xC0000034u), ULONG(STATUS_SUCCESS));
  // A null prefix is treated as an empty one.
  print_with_prefix(nullptr, "%d", 5);
  EXPECT_EQ(captured.lines(), (std::vector<std::string>{"[Driver] | opened abc: 0xC0000034", "5"}));
}

TEST(DebugPrintTest, DbgPrintExPrintsEverythingUntilFiltered) {
  CapturedLines captured;
  // Level 17 is below 32, so it is a bit index. With no filter set, every level prints.
  const ULONG levels[] = {DPFLTR_ERROR_LEVEL, DPFLTR_WARNING_LEVEL, DPFLTR_TRACE_LEVEL, DPFLTR_INFO_LEVEL, 17};
  for (ULONG level : levels) {
    EXPECT_EQ(DbgPrintEx(DPFLTR_IHVDRIVER_ID, level, "level %u", level), STATUS_SUCCESS);
  }
  EXPECT_EQ(captured.lines(), (std::vector<std::string>{"level 0", "level 1", "level 2", "level 3", "level 17"}));
}

TEST(DebugPrintTest, FilterKeepsTheLevelsInItsMask) {
  struct Case {
    const char* why;
    ULONG level;
    bool printed;
  };
  // The filter lets errors and warnings through, as bits 0 and 1.
  const Case cases[] = {
      {"error level is bit 0", DPFLTR_ERROR_LEVEL, true},
      {"warning level is bit 1", DPFLTR_WARNING_LEVEL, true},
      {"trace level is bit 2", DPFLTR_TRACE_LEVEL, false},
      {"info level is bit 3", DPFLTR_INFO_LEVEL, false},
      {"a level above 31 is a mask that overlaps", DPFLTR_MASK | 0x2, true},
      {"a level above 31 is a mask that does not overlap", DPFLTR_MASK | 0x4, false},
      {"a mask without the mask bit", 0x40 | 0x1, true},
  };
  // Each case builds a fresh capture. The previous capture's destructor cleared the filter, so the
  // filter is set again inside the loop.
  for (const Case& c : cases) {
    CapturedLines captured;
    km::control::set_debug_filter(DPFLTR_IHVNETWORK_ID, 0x3);
    EXPECT_EQ(print_v(c.level, "text"), ULONG(STATUS_SUCCESS)) << c.why;
    EXPECT_EQ(captured.lines().size(), c.printed ? 1u : 0u) << c.why;
  }
}

TEST(DebugPrintTest, FiltersArePerComponentAndCanBeCleared) {
  CapturedLines captured;
  // A mask of 0 silences every level of this component. Components without an entry stay
  // unfiltered.
  km::control::set_debug_filter(DPFLTR_IHVDRIVER_ID, 0);
  DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, "silenced");
  DbgPrintEx(DPFLTR_IHVBUS_ID, DPFLTR_INFO_LEVEL, "other component");
  // DbgPrint uses the default component at info level, so a filter that passes only the error bit
  // drops it.
  km::control::set_debug_filter(DPFLTR_DEFAULT_ID, 1u << DPFLTR_ERROR_LEVEL);
  DbgPrint("DbgPrint is the default component at info level");
  km::control::clear_debug_filters();
  DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, "back");
  DbgPrint("default back");
  EXPECT_EQ(captured.lines(), (std::vector<std::string>{"other component", "back", "default back"}));
}

TEST(DebugPrintTest, TheDefaultSinkWritesLinesToStderr) {
  // With no sink set, each line goes to standard error with its line feed written back.
  km::control::set_debug_sink({});
  testing::internal::CaptureStderr();
  DbgPrint("to stderr %d\n", 1);
  DbgPrint("second");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "to stderr 1\nsecond\n");
}

// Lines printed from many threads arrive whole, and the sink is never entered twice at once.
TEST(DebugPrintTest, ConcurrentPrintsAreSerialized) {
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 200;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::string> lines;
  // The sink counts how many threads are inside it at once, and sets the flag if a second one
  // enters. The lines vector itself relies on the same mutex.
  km::control::set_debug_sink([&](std::string_view line) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    lines.emplace_back(line);
    inside.fetch_sub(1);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLinesEach; ++i) DbgPrint("thread %d line %03d of %s\n", t, i, "many");
    });
  }
  for (std::thread& thread : threads) thread.join();
  // The sink captures locals by reference, so it is removed before they go out of scope.
  km::control::set_debug_sink({});

  EXPECT_FALSE(overlapped);
  ASSERT_EQ(lines.size(), size_t{kThreads * kLinesEach});
  // Holds the next expected line number for each thread. Each thread prints in sequence, so its
  // lines must arrive in ascending order.
  std::vector<int> next_line(kThreads, 0);
  for (const std::string& line : lines) {
    int thread = -1, number = -1;
    char tail[8] = {};
    // %7s stops at seven characters, which leaves room in tail for the terminator.
    ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d of %7s", &thread, &number, tail), 3) << line;
    EXPECT_STREQ(tail, "many");
    ASSERT_GE(thread, 0);
    ASSERT_LT(thread, kThreads);
    EXPECT_EQ(number, next_line[thread]++) << "each thread's lines arrive in its order";
  }
}

}  // namespace
