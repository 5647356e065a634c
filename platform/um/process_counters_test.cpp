/*
 * Checks the counter routines in two ways. Against Linux's live counters only ranges and orderings
 * can be tested; against values and failures scripted through um::control, exact results are
 * expected. Scripted values above 32 bits show that both FILETIME halves are filled. Each counter
 * is driven through fail, values, fail and reset to show that every script replaces the one before
 * it. Further cases cover the handle check, which accepts only the pseudo handle, and the argument
 * checks.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testing/um/user_mode_fixture.h"
#include "um/control/process.h"
#include "um/last_error.h"
#include "um/process.h"
#include "um/psapi.h"

namespace um_process_counters_test {

using testing_support::UserModeTest;

// Rejoins the two halves that put split, with the high half in the top 32 bits.
uint64_t value_of(const FILETIME& time) { return uint64_t{time.dwHighDateTime} << 32 | time.dwLowDateTime; }

class ProcessCountersTest : public UserModeTest {};

TEST_F(ProcessCountersTest, LinuxSystemTimesCountIdleTimeAsKernelTime) {
  FILETIME idle{}, kernel{}, user{};
  ASSERT_TRUE(GetSystemTimes(&idle, &kernel, &user));
  EXPECT_GT(value_of(idle), 0u);
  // Kernel time includes idle time, so it cannot be below it.
  EXPECT_GE(value_of(kernel), value_of(idle));
  FILETIME later_idle{}, later_kernel{}, later_user{};
  ASSERT_TRUE(GetSystemTimes(&later_idle, &later_kernel, &later_user));
  EXPECT_GE(value_of(later_kernel), value_of(kernel)) << "the counters only grow";
  EXPECT_GE(value_of(later_user), value_of(user));
  // Null outputs are skipped rather than refused.
  EXPECT_TRUE(GetSystemTimes(nullptr, nullptr, nullptr)) << "every output is optional";
}

TEST_F(ProcessCountersTest, LinuxProcessTimesAndMemory) {
  FILETIME creation{}, exit_time{}, kernel{}, user{};
  ASSERT_TRUE(GetProcessTimes(GetCurrentProcess(), &creation, &exit_time, &kernel, &user));
  EXPECT_EQ(value_of(exit_time), 0u);
  // Summed because either part alone may still round to zero.
  EXPECT_GT(value_of(kernel) + value_of(user), 0u) << "starting the process took processor time";
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  // The creation time is fixed at the first GetProcessTimes, so it cannot lie after a later
  // reading of the clock.
  EXPECT_LE(value_of(creation), value_of(now));

  PROCESS_MEMORY_COUNTERS counters{};
  ASSERT_TRUE(GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters)));
  EXPECT_EQ(counters.cb, sizeof(counters));
  EXPECT_GT(counters.WorkingSetSize, 0u);
  EXPECT_GE(counters.PeakWorkingSetSize, counters.WorkingSetSize);
  EXPECT_GT(counters.PagefileUsage, 0u);
  // The quota fields are never filled from Linux and stay zero.
  EXPECT_EQ(counters.QuotaPagedPoolUsage, 0u);
  EXPECT_EQ(counters.QuotaNonPagedPoolUsage, 0u);
}

TEST_F(ProcessCountersTest, ScriptedValuesAreReturnedAsGiven) {
  // User values above 32 bits check the high half: 0x1'0000'0002 must arrive as high 1 and low 2.
  um::control::set_system_times({.idle = 1000, .kernel = 1500, .user = 0x1'0000'0002});
  um::control::set_process_times({.kernel = 30, .user = 0x2'0000'0007});
  PROCESS_MEMORY_COUNTERS scripted{};
  // A wrong cb in the script shows that the routine overwrites it.
  scripted.cb = 1;
  scripted.WorkingSetSize = 4096;
  scripted.QuotaPagedPoolUsage = 10;
  scripted.QuotaNonPagedPoolUsage = 20;
  scripted.PagefileUsage = 8192;
  um::control::set_process_memory(scripted);

  FILETIME idle{}, kernel{}, user{};
  ASSERT_TRUE(GetSystemTimes(&idle, &kernel, &user));
  EXPECT_EQ(value_of(idle), 1000u);
  EXPECT_EQ(value_of(kernel), 1500u);
  EXPECT_EQ(value_of(user), 0x1'0000'0002u);
  FILETIME creation{}, exit_time{};
  ASSERT_TRUE(GetProcessTimes(GetCurrentProcess(), &creation, &exit_time, &kernel, &user));
  EXPECT_EQ(value_of(kernel), 30u);
  EXPECT_EQ(value_of(user), 0x2'0000'0007u);
  PROCESS_MEMORY_COUNTERS counters{};
  // A buffer 8 bytes larger than the record is still accepted.
  ASSERT_TRUE(GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters) + 8));
  EXPECT_EQ(counters.cb, sizeof(counters)) << "the routine fills in its own size";
  EXPECT_EQ(counters.WorkingSetSize, 4096u);
  EXPECT_EQ(counters.QuotaPagedPoolUsage, 10u);
  EXPECT_EQ(counters.QuotaNonPagedPoolUsage, 20u);
  EXPECT_EQ(counters.PagefileUsage, 8192u);

  um::control::set_process_times({.kernel = 31, .user = 8});
  ASSERT_TRUE(GetProcessTimes(GetCurrentProcess(), &creation, &exit_time, &kernel, &user));
  EXPECT_EQ(value_of(kernel), 31u) << "a later script replaces the values";
}

// Each counter made to fail, then given values again.
struct CounterFailureCase {
  // Also names the instantiated test.
  const char* name;
  // fail scripts an error, script_values scripts some values, and query calls the routine with
  // every output supplied.
  void (*fail)(DWORD);
  void (*script_values)();
  BOOL (*query)();
};

// Each query passes every output, so only the script decides success or failure.
BOOL query_system_times() {
  FILETIME idle{}, kernel{}, user{};
  return GetSystemTimes(&idle, &kernel, &user);
}

BOOL query_process_times() {
  FILETIME creation{}, exit_time{}, kernel{}, user{};
  return GetProcessTimes(GetCurrentProcess(), &creation, &exit_time, &kernel, &user);
}

BOOL query_memory() {
  PROCESS_MEMORY_COUNTERS counters{};
  return GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters));
}

class CounterFailureTest : public ProcessCountersTest, public ::testing::WithParamInterface<CounterFailureCase> {};

TEST_P(CounterFailureTest, FailsWithTheScriptedErrorUntilGivenValuesOrReset) {
  const CounterFailureCase& c = GetParam();
  c.fail(ERROR_ACCESS_DENIED);
  // Cleared first so the check below sees the scripted code and not one left by an earlier call.
  SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(c.query());
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Values replace the failure rather than adding to it.
  c.script_values();
  EXPECT_TRUE(c.query());
  c.fail(ERROR_NOT_SUPPORTED);
  EXPECT_FALSE(c.query());
  // Resetting returns the counter to Linux's values, which succeed.
  um::control::reset_process_counters();
  EXPECT_TRUE(c.query()) << "Linux's counters again";
}

// Tests are named by each case's name, e.g. ending in /SystemTimes.
INSTANTIATE_TEST_SUITE_P(
    Cases, CounterFailureTest,
    ::testing::Values(CounterFailureCase{"SystemTimes", um::control::fail_system_times,
                                         [] { um::control::set_system_times({.idle = 1, .kernel = 2, .user = 3}); },
                                         query_system_times},
                      CounterFailureCase{"ProcessTimes", um::control::fail_process_times,
                                         [] { um::control::set_process_times({.kernel = 1, .user = 2}); },
                                         query_process_times},
                      CounterFailureCase{"ProcessMemory", um::control::fail_process_memory,
                                         [] { um::control::set_process_memory(PROCESS_MEMORY_COUNTERS{}); },
                                         query_memory}),
    [](const ::testing::TestParamInfo<CounterFailureCase>& param_info) { return std::string(param_info.param.name); });

TEST_F(ProcessCountersTest, OnlyTheCallingProcessIsKnown) {
  // Any value other than the pseudo handle -1 counts as another process.
  const HANDLE other = reinterpret_cast<HANDLE>(ULONG_PTR{0x104});
  FILETIME creation{}, exit_time{}, kernel{}, user{};
  EXPECT_FALSE(GetProcessTimes(other, &creation, &exit_time, &kernel, &user));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  PROCESS_MEMORY_COUNTERS counters{};
  EXPECT_FALSE(GetProcessMemoryInfo(other, &counters, sizeof(counters)));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(GetCurrentProcess(), INVALID_HANDLE_VALUE) << "the pseudo handle -1";
}

TEST_F(ProcessCountersTest, InvalidArguments) {
  FILETIME creation{}, kernel{}, user{};
  // Only the exit time is missing, to show that each output is required.
  EXPECT_FALSE(GetProcessTimes(GetCurrentProcess(), &creation, nullptr, &kernel, &user));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  PROCESS_MEMORY_COUNTERS counters{};
  EXPECT_FALSE(GetProcessMemoryInfo(GetCurrentProcess(), nullptr, sizeof(counters)));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // One byte short of the record is already refused.
  EXPECT_FALSE(GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters) - 1));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

}  // namespace um_process_counters_test
