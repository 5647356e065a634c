/*
 * Checks the text of ProcessStatistics' blocks by scripting the system's and the process's times
 * and memory counters through um::control and comparing each whole block. A test sets the times,
 * may take a baseline, changes the scripted values and reads one or more blocks, so each expected
 * percentage or change is the difference from the baseline or from the previous block. The fixture
 * zeroes the memory counters before each test, which lets the time tests expect the quiet memory
 * lines, and resets every scripted counter afterwards.
 */
#include "process_statistics.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/um/user_mode_fixture.h"
#include "um/control/process.h"

namespace {

using um::control::ProcessTimes;
using um::control::SystemTimes;

// Every expected block puts this line before, between and after its two sections: 60 asterisks and
// CR LF.
const std::u16string kSeparator = std::u16string(60, u'*') + u"\r\n";

class ProcessStatisticsTest : public testing_support::UserModeTest {
 protected:
  // Memory counters start at zero here, so a block that reads them unchanged shows only zeros and
  // zero changes.
  void SetUp() override {
    UserModeTest::SetUp();
    PROCESS_MEMORY_COUNTERS memory{};
    um::control::set_process_memory(memory);
  }
  void TearDown() override {
    um::control::reset_process_counters();
    UserModeTest::TearDown();
  }
};

// The memory lines while every counter stays 0.
const std::u16string kQuietMemory =
    u"* WorkingSetSize:               0(0)\r\n"
    u"* PagedPoolUsage:               0(0)\r\n"
    u"* NonPagedPoolUsage:            0(0)\r\n"
    u"* PagefileUsage:                0(0)\r\n";

struct TimesCase {
  SystemTimes systemBefore;
  ProcessTimes processBefore;
  SystemTimes systemAfter;
  ProcessTimes processAfter;
  std::u16string timeLines;
  const char* why;
};

// Runs each TimesCase on the fixture above, so its memory lines are always kQuietMemory.
class ProcessTimeStatisticsTest : public ProcessStatisticsTest, public ::testing::WithParamInterface<TimesCase> {};

TEST_P(ProcessTimeStatisticsTest, PercentagesOfTheSystemsBusyTime) {
  um::control::set_system_times(GetParam().systemBefore);
  um::control::set_process_times(GetParam().processBefore);
  ProcessStatistics statistics;
  // The baseline holds the before values; Block() subtracts it from the after values scripted
  // next.
  statistics.TakeBaseline();
  um::control::set_system_times(GetParam().systemAfter);
  um::control::set_process_times(GetParam().processAfter);
  EXPECT_EQ(statistics.Block(), kSeparator + GetParam().timeLines + kSeparator + kQuietMemory + kSeparator)
      << GetParam().why;
}

// Worked cases: a busy time of 25 + 25 = 50 against a process kernel time of 100 gives 200 %.
// Kernel 1 and user 2 of a busy 300 are each below one percent and print as 0. A kernel time
// falling from 500 to 400 over a busy 200 gives -50 %. With kernel and user times unchanged, the
// idle change from 7 to 9 adds no busy time, so the time lines are left out.
INSTANTIATE_TEST_SUITE_P(
    Times, ProcessTimeStatisticsTest,
    ::testing::Values(
        // Idle time is part of the kernel time: 400 of the 1000 units are idle, and adding them
        // again would give 3 % and 17 %.
        TimesCase{{500, 1000, 1000},
                  {100, 200},
                  {900, 1500, 1500},
                  {150, 450},
                  u"* Kernel time usage:   5 %\r\n* User time usage:    25 %\r\n",
                  "the busy time is kernel + user"},
        TimesCase{{0, 0, 0},
                  {0, 0},
                  {0, 600, 400},
                  {600, 400},
                  u"* Kernel time usage:  60 %\r\n* User time usage:    40 %\r\n",
                  "all of it"},
        TimesCase{{0, 0, 0},
                  {0, 0},
                  {0, 25, 25},
                  {100, 0},
                  u"* Kernel time usage: 200 %\r\n* User time usage:     0 %\r\n",
                  "scripted values beyond the whole are printed as they come"},
        TimesCase{{0, 0, 0},
                  {0, 0},
                  {0, 300, 0},
                  {1, 2},
                  u"* Kernel time usage:   0 %\r\n* User time usage:     0 %\r\n",
                  "whole percent, rounded down"},
        TimesCase{{0, 1000, 1000},
                  {500, 500},
                  {0, 1100, 1100},
                  {400, 500},
                  u"* Kernel time usage: -50 %\r\n* User time usage:     0 %\r\n",
                  "signed division of a decrease"},
        TimesCase{{7, 1000, 1000}, {1, 1}, {9, 1000, 1000}, {5, 5}, u"", "no busy time: no time lines"}));

// A failed query of either the system's or the process's times prints the failure line and leaves
// the baseline in place. The third block measures from {0, 100, 100} and {10, 10}: busy 400 - 200
// = 200, kernel 30 - 10 = 20 (10 %) and user 50 - 10 = 40 (20 %).
TEST_F(ProcessStatisticsTest, AFailedTimeQueryIsSaidAndKeepsTheBaseline) {
  um::control::set_system_times({0, 100, 100});
  um::control::set_process_times({10, 10});
  ProcessStatistics statistics;
  statistics.TakeBaseline();
  um::control::fail_system_times(ERROR_ACCESS_DENIED);
  EXPECT_EQ(statistics.Block(), kSeparator + u"* Failed to query times\r\n" + kSeparator + kQuietMemory + kSeparator);
  um::control::set_system_times({0, 200, 200});
  um::control::fail_process_times(ERROR_ACCESS_DENIED);
  EXPECT_EQ(statistics.Block(), kSeparator + u"* Failed to query times\r\n" + kSeparator + kQuietMemory + kSeparator);
  um::control::set_process_times({30, 50});
  EXPECT_EQ(statistics.Block(), kSeparator + u"* Kernel time usage:  10 %\r\n* User time usage:    20 %\r\n" +
                                    kSeparator + kQuietMemory + kSeparator);
}

// Without TakeBaseline the previous times are all 0: busy 200, kernel 20 and user 40 give 10 % and
// 20 %.
TEST_F(ProcessStatisticsTest, WithoutBaselineTheTimesCountFromZero) {
  um::control::set_system_times({0, 100, 100});
  um::control::set_process_times({20, 40});
  ProcessStatistics statistics;
  EXPECT_EQ(statistics.Block(), kSeparator + u"* Kernel time usage:  10 %\r\n* User time usage:    20 %\r\n" +
                                    kSeparator + kQuietMemory + kSeparator);
}

// Only the four counters the block prints are set; every other field stays zero.
PROCESS_MEMORY_COUNTERS Memory(SIZE_T workingSet, SIZE_T paged, SIZE_T nonPaged, SIZE_T pagefile) {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.WorkingSetSize = workingSet;
  counters.QuotaPagedPoolUsage = paged;
  counters.QuotaNonPagedPoolUsage = nonPaged;
  counters.PagefileUsage = pagefile;
  return counters;
}

TEST_F(ProcessStatisticsTest, MemoryCountersWithTheirChanges) {
  // A busy time of 0 leaves out the time lines, so the two separators meet.
  um::control::set_system_times({0, 0, 0});
  ProcessStatistics statistics;
  // From the zero start, every nonzero counter shows itself as its change, such as +1048576; a
  // zero change prints as 0 with no sign.
  um::control::set_process_memory(Memory(1048576, 1, 0, 999999999999));
  EXPECT_EQ(statistics.Block(), kSeparator + kSeparator +
                                    u"* WorkingSetSize:         1048576(+1048576)\r\n"
                                    u"* PagedPoolUsage:               1(+1)\r\n"
                                    u"* NonPagedPoolUsage:            0(0)\r\n"
                                    u"* PagefileUsage:     999999999999(+999999999999)\r\n" +
                                    kSeparator);
  // Changes are taken against the previous block: 1000000 - 1048576 = -48576 and 1000000000000 -
  // 999999999999 = +1.
  um::control::set_process_memory(Memory(1000000, 1, 5, 1000000000000));
  EXPECT_EQ(statistics.Block(), kSeparator + kSeparator +
                                    u"* WorkingSetSize:         1000000(-48576)\r\n"
                                    u"* PagedPoolUsage:               1(0)\r\n"
                                    u"* NonPagedPoolUsage:            5(+5)\r\n"
                                    u"* PagefileUsage:     1000000000000(+1)\r\n" +
                                    kSeparator);
  // A failed memory query replaces all four lines with one failure line.
  um::control::fail_process_memory(ERROR_ACCESS_DENIED);
  EXPECT_EQ(statistics.Block(), kSeparator + kSeparator + u"* Failed to GetProcessMemoryInfo\r\n" + kSeparator);
  um::control::set_process_memory(Memory(1000001, 1, 5, 1000000000000));
  EXPECT_EQ(statistics.Block(), kSeparator + kSeparator +
                                    u"* WorkingSetSize:         1000001(+1)\r\n"
                                    u"* PagedPoolUsage:               1(0)\r\n"
                                    u"* NonPagedPoolUsage:            5(0)\r\n"
                                    u"* PagefileUsage:     1000000000000(0)\r\n" +
                                    kSeparator)
      << "a failed query keeps the previous values";
}

}  // namespace
