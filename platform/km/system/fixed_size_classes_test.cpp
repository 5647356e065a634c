// The fixed-size classes of ZwQuerySystemInformation: their record sizes and size protocol, the
// records a test sets, their failure switches, and the host's entropy a program's kernel answers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

#include "km/control/kernel.h"
#include "km/control/routine_failures.h"
#include "km/control/system.h"
#include "km/status.h"
#include "km/system.h"
#include "km/time.h"
#include "testing/kernel/kernel_fixture.h"

namespace {

// One suite parameter: the class, the exact size in bytes that a query of it reports and that
// set_system_information accepts, and the name that becomes the test's suffix and is also the
// switch name given to fail_routine.
struct FixedClassCase {
  SYSTEM_INFORMATION_CLASS information_class;
  ULONG length;
  const char* name;
};

// The record sizes drivers rely on, and the switch names.
const FixedClassCase kFixedClasses[] = {
    {SystemPerformanceInformation, 312, "SystemPerformanceInformation"},
    {SystemTimeOfDayInformation, 48, "SystemTimeOfDayInformation"},
    {SystemInterruptInformation, 24, "SystemInterruptInformation"},
    {SystemExceptionInformation, 16, "SystemExceptionInformation"},
    {SystemLookasideInformation, 32, "SystemLookasideInformation"},
};

// A record whose bytes count up from `first`.
std::vector<UCHAR> counting_record(ULONG length, UCHAR first) {
  // The bytes wrap modulo 256, so each byte differs from its neighbours and a shifted or cut
  // record shows: for length 312 and first 7 they run 7 through 255, then 0 through 62.
  std::vector<UCHAR> record(length);
  std::iota(record.begin(), record.end(), first);
  return record;
}

class FixedSizeClassTest : public testing_support::KernelTest, public ::testing::WithParamInterface<FixedClassCase> {
 protected:
  // One query into a buffer of `length` bytes filled with 0xEE; the status, the reported length
  // and the buffer.
  struct Answer {
    NTSTATUS status;
    ULONG reported;
    std::vector<UCHAR> buffer;
  };
  static Answer ask(ULONG length) {
    // reported starts at 0xFFFFFFFF and the buffer at 0xEE, so a test can tell whether the query
    // wrote the length and which bytes it touched; the call overwrites status.
    Answer answer{STATUS_SUCCESS, 0xFFFFFFFF, std::vector<UCHAR>(length, 0xEE)};
    answer.status =
        ZwQuerySystemInformation(GetParam().information_class, answer.buffer.data(), length, &answer.reported);
    return answer;
  }
};

// With no record set since the kernel started, the whole record comes back as zeros, with none of
// the 0xEE fill left.
TEST_P(FixedSizeClassTest, AnswersZerosOfTheRecordSizeAfterAStart) {
  const Answer answer = ask(GetParam().length);
  EXPECT_EQ(answer.status, STATUS_SUCCESS);
  EXPECT_EQ(answer.reported, GetParam().length);
  EXPECT_EQ(answer.buffer, std::vector<UCHAR>(GetParam().length, 0));
}

TEST_P(FixedSizeClassTest, AnswersTheRecordTheTestSetAndWritesNothingBeyondIt) {
  const std::vector<UCHAR> record = counting_record(GetParam().length, 7);
  ASSERT_TRUE(km::control::set_system_information(GetParam().information_class, record));
  // Eight spare bytes: the reported length stays the record size, and the spare tail must still
  // hold the fill, so only the record's own bytes are written.
  const Answer answer = ask(GetParam().length + 8);
  EXPECT_EQ(answer.status, STATUS_SUCCESS);
  EXPECT_EQ(answer.reported, GetParam().length);
  EXPECT_TRUE(std::equal(record.begin(), record.end(), answer.buffer.begin()));
  EXPECT_EQ(std::vector<UCHAR>(answer.buffer.begin() + GetParam().length, answer.buffer.end()),
            std::vector<UCHAR>(8, 0xEE));
}

TEST_P(FixedSizeClassTest, AShorterBufferGetsTheLengthAndNothingElse) {
  // One byte short, for example 23 bytes for SystemInterruptInformation: the query refuses, still
  // reports the full size and leaves every byte of the fill.
  const Answer answer = ask(GetParam().length - 1);
  EXPECT_EQ(answer.status, STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_EQ(answer.reported, GetParam().length);
  EXPECT_EQ(answer.buffer, std::vector<UCHAR>(GetParam().length - 1, 0xEE));
  ULONG reported = 0;
  // A null buffer with length zero, the usual probe for the size, gets the same answer.
  EXPECT_EQ(ZwQuerySystemInformation(GetParam().information_class, nullptr, 0, &reported), STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_EQ(reported, GetParam().length);
}

TEST_P(FixedSizeClassTest, ARecordOfAnotherLengthIsRefusedAndTheOldOneStays) {
  const std::vector<UCHAR> record = counting_record(GetParam().length, 1);
  ASSERT_TRUE(km::control::set_system_information(GetParam().information_class, record));
  // Records one byte too long or too short are both refused, and the query afterwards still
  // answers the record set first.
  EXPECT_FALSE(
      km::control::set_system_information(GetParam().information_class, counting_record(GetParam().length + 1, 9)));
  EXPECT_FALSE(
      km::control::set_system_information(GetParam().information_class, counting_record(GetParam().length - 1, 9)));
  EXPECT_EQ(ask(GetParam().length).buffer, record);
}

TEST_P(FixedSizeClassTest, ItsSwitchFailsItAloneUntilCleared) {
  // The switch is looked up by the class's name, so only this class fails; setting the switch to
  // STATUS_SUCCESS at the end clears it.
  ASSERT_TRUE(km::control::fail_routine(GetParam().name, STATUS_ACCESS_DENIED));
  const Answer failed = ask(GetParam().length);
  EXPECT_EQ(failed.status, STATUS_ACCESS_DENIED);
  // A failed query leaves the buffer untouched.
  EXPECT_EQ(failed.buffer, std::vector<UCHAR>(GetParam().length, 0xEE));
  for (const FixedClassCase& other : kFixedClasses) {
    if (other.information_class == GetParam().information_class) continue;
    std::vector<UCHAR> buffer(other.length);
    // The other fixed-size classes still answer, here with a null return length, which the query
    // accepts.
    EXPECT_EQ(ZwQuerySystemInformation(other.information_class, buffer.data(), other.length, nullptr), STATUS_SUCCESS)
        << other.name;
  }
  ULONG needed = 0;
  // A class outside the suite keeps its size protocol while the switch is set.
  EXPECT_EQ(ZwQuerySystemInformation(SystemProcessInformation, nullptr, 0, &needed), STATUS_INFO_LENGTH_MISMATCH);
  ASSERT_TRUE(km::control::fail_routine(GetParam().name, STATUS_SUCCESS));
  EXPECT_EQ(ask(GetParam().length).status, STATUS_SUCCESS);
}

// A test that set a record leaves the next one zeros.
TEST_P(FixedSizeClassTest, AStartForgetsTheRecord) {
  ASSERT_TRUE(km::control::set_system_information(GetParam().information_class, counting_record(GetParam().length, 1)));
  // stop_kernel returns the problems it found; the list must be empty before the kernel starts
  // again with the fixture's configuration.
  ASSERT_TRUE(km::control::stop_kernel().empty());
  km::control::start_kernel(kernel_config());
  EXPECT_EQ(ask(GetParam().length).buffer, std::vector<UCHAR>(GetParam().length, 0));
}

INSTANTIATE_TEST_SUITE_P(Classes, FixedSizeClassTest, ::testing::ValuesIn(kFixedClasses),
                         [](const ::testing::TestParamInfo<FixedClassCase>& param_info) {
                           // Test names take the class name, which holds only letters, as gtest's
                           // test names require.
                           return std::string(param_info.param.name);
                         });

// Each of these classes is outside kFixedClasses and refuses a 16-byte record.
TEST(FixedSizeClassRecordTest, OnlyTheFixedSizeClassesTakeARecord) {
  for (SYSTEM_INFORMATION_CLASS information_class :
       {SystemBasicInformation, SystemProcessInformation, SystemModuleInformation, SystemSessionProcessInformation}) {
    EXPECT_FALSE(km::control::set_system_information(information_class, std::vector<UCHAR>(16))) << information_class;
  }
}

// A program's kernel: the classes answer the host's time of day and fresh random bytes.
class HostEntropyTest : public testing_support::KernelTest {
 protected:
  // Overrides the fixture's configuration, so the kernel started for each test here has
  // host_entropy set.
  km::control::KernelConfig kernel_config() const override {
    km::control::KernelConfig config;
    config.host_entropy = true;
    return config;
  }
};

TEST_F(HostEntropyTest, RecordsDifferFromQueryToQueryAndIgnoreTheTestsRecords) {
  for (const FixedClassCase& fixed : kFixedClasses) {
    // The time of day is checked field by field in the next test instead.
    if (fixed.information_class == SystemTimeOfDayInformation) continue;
    // A zero record is set first, so a nonzero answer shows that the record the test set is not
    // what comes back.
    ASSERT_TRUE(km::control::set_system_information(fixed.information_class, std::vector<UCHAR>(fixed.length)));
    std::vector<UCHAR> first(fixed.length);
    std::vector<UCHAR> second(fixed.length);
    ASSERT_EQ(ZwQuerySystemInformation(fixed.information_class, first.data(), fixed.length, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(ZwQuerySystemInformation(fixed.information_class, second.data(), fixed.length, nullptr), STATUS_SUCCESS);
    // 16 random bytes or more repeat, or come out all zero, once in 2^128 runs.
    EXPECT_NE(first, second) << fixed.name;
    EXPECT_NE(first, std::vector<UCHAR>(fixed.length, 0)) << fixed.name;
  }
}

// The current time is the host's, not the stand-in's fixed start date, and the boot before it.
TEST_F(HostEntropyTest, TheTimeOfDayIsTheHostsAndBootPrecedesIt) {
  SYSTEM_TIMEOFDAY_INFORMATION record{};
  ASSERT_EQ(ZwQuerySystemInformation(SystemTimeOfDayInformation, &record, sizeof record, nullptr), STATUS_SUCCESS);
  LONG64 boot = 0;
  LONG64 current = 0;
  // Reserved1 holds the boot time in its first 8 bytes and the current time in the next 8; memcpy
  // reads them without assuming the byte array is aligned for LONG64.
  std::memcpy(&boot, record.Reserved1, sizeof boot);
  std::memcpy(&current, record.Reserved1 + 8, sizeof current);
  LARGE_INTEGER stand_in_time;
  KeQuerySystemTime(&stand_in_time);
  EXPECT_GT(current, stand_in_time.QuadPart);  // the stand-in's clock starts at 2024-01-01
  EXPECT_GT(boot, 0);
  EXPECT_LT(boot, current);
  // Bytes 16 through 47, the rest of the 48-byte record, stay zero.
  EXPECT_EQ(std::vector<UCHAR>(record.Reserved1 + 16, record.Reserved1 + 48), std::vector<UCHAR>(32, 0));
}

}  // namespace
