#include "common/utils.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "km/control/system.h"
#include "km/irql.h"
#include "km/time.h"
#include "testing/kernel/kernel_fixture.h"

namespace {

using platform::seconds;

// The utilities keep what they learn for the life of the process, as a driver keeps it until it
// unloads. So every case that runs their set-up runs it in a fresh process of its own, which
// writes what it found to stderr for the parent to check.
template <typename Report>
void in_fresh_process(Report report, const std::string& expected) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string found = report();
        std::fprintf(stderr, "[%s]\n", found.c_str());
        std::fflush(stderr);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "\\[" + expected + "\\]");
}

std::string processor_facts() {
  return "groups " + std::to_string(GetActiveProcessorGroupCount()) + ", processors " +
         std::to_string(GetActiveProcessorCount()) + ", per-cpu caches " + (PerCpuCachesAllowed() ? "on" : "off");
}

struct ProcessorCase {
  const char* name;
  std::vector<UCHAR> processors_per_group;
  bool without_group_count;      // the system lacks KeQueryActiveGroupCount
  bool without_processor_count;  // and/or KeQueryActiveProcessorCountEx
  const char* facts;
};

const ProcessorCase kProcessorCases[] = {
    {"OneGroupOfFour", {4}, false, false, "groups 1, processors 4, per-cpu caches on"},
    {"OneGroupOf64", {64}, false, false, "groups 1, processors 64, per-cpu caches on"},
    {"TwoGroups", {2, 2}, false, false, "groups 2, processors 4, per-cpu caches off"},
    {"SixtyFiveProcessors", {64, 1}, false, false, "groups 2, processors 65, per-cpu caches off"},
    // Without the group count the system counts as one group, and 65 processors alone disable the
    // caches.
    {"SixtyFiveWithoutGroupCount", {64, 1}, true, false, "groups 1, processors 65, per-cpu caches off"},
    // Without the processor count, the processors of group 0's affinity mask are all there are.
    {"WithoutProcessorCount", {3, 2}, false, true, "groups 2, processors 3, per-cpu caches off"},
    {"WithoutEither", {4, 4}, true, true, "groups 1, processors 4, per-cpu caches on"},
    {"OneGroupWithoutEither", {64}, true, true, "groups 1, processors 64, per-cpu caches on"},
};

void PrintTo(const ProcessorCase& c, std::ostream* out) { *out << c.name; }

// A kernel with the processors a test names.
class KernelWithProcessors : public testing_support::KernelTest {
 protected:
  explicit KernelWithProcessors(std::vector<UCHAR> processors_per_group)
      : processors_per_group_(std::move(processors_per_group)) {}
  km::control::KernelConfig kernel_config() const override {
    km::control::KernelConfig config;
    config.processors_per_group = processors_per_group_;
    return config;
  }

 private:
  std::vector<UCHAR> processors_per_group_;
};

class InitializeUtilsTest : public KernelWithProcessors, public ::testing::WithParamInterface<ProcessorCase> {
 protected:
  InitializeUtilsTest() : KernelWithProcessors(GetParam().processors_per_group) {}
};

TEST_P(InitializeUtilsTest, ProcessorFactsDecidePerCpuCaches) {
  const ProcessorCase& c = GetParam();
  if (c.without_group_count) km::control::set_system_routine("KeQueryActiveGroupCount", nullptr);
  if (c.without_processor_count) km::control::set_system_routine("KeQueryActiveProcessorCountEx", nullptr);
  in_fresh_process(
      [] {
        NTSTATUS status = Initialize_Utils();
        return "status " + std::to_string(status) + ", " + processor_facts();
      },
      std::string("status 0, ") + c.facts);
}

INSTANTIATE_TEST_SUITE_P(Processors, InitializeUtilsTest, ::testing::ValuesIn(kProcessorCases),
                         [](const auto& test) { return std::string(test.param.name); });

using UtilsTest = testing_support::KernelTest;

USHORT five_groups() { return 5; }

TEST_F(UtilsTest, InitializeUtilsRunsOnlyOnce) {
  in_fresh_process(
      [] {
        Initialize_Utils();
        // A later call, as the module step makes after the allocators' set-up has run it, asks
        // the system nothing more.
        km::control::set_system_routine("KeQueryActiveGroupCount", reinterpret_cast<void*>(&five_groups));
        NTSTATUS status = Initialize_Utils();
        return "status " + std::to_string(status) + ", " + processor_facts();
      },
      "status 0, groups 1, processors 4, per-cpu caches on");
}

TEST_F(UtilsTest, EarlyInitializationKeepsTheStartTickAndTheVersion) {
  in_fresh_process(
      [] {
        advance(seconds(10));
        km::control::set_os_version(6, 1, 7601);
        LARGE_INTEGER ticks;
        KeQueryTickCount(&ticks);
        NTSTATUS status = Initialize_Utils_Early();
        advance(seconds(5));
        km::control::set_os_version(10, 0, 19045);
        const RTL_OSVERSIONINFOW* version = GetOsVersionInfo();
        return "status " + std::to_string(status) + ", start tick " +
               (GetDriverStartTickCount() == static_cast<ULONG64>(ticks.QuadPart) ? "kept" : "lost") +
               ", version " + std::to_string(version->dwMajorVersion) + "." + std::to_string(version->dwMinorVersion) +
               "." + std::to_string(version->dwBuildNumber) + ", size " +
               std::to_string(version->dwOSVersionInfoSize);
      },
      "status 0, start tick kept, version 6.1.7601, size 276");
}

TEST_F(UtilsTest, VersionIsReadOnFirstUseWithoutTheEarlyStep) {
  in_fresh_process(
      [] {
        km::control::set_os_version(6, 2, 9200);
        const RTL_OSVERSIONINFOW* first = GetOsVersionInfo();
        km::control::set_os_version(6, 3, 9600);
        const RTL_OSVERSIONINFOW* second = GetOsVersionInfo();
        return std::string(first == second ? "same record" : "two records") + ", version " +
               std::to_string(second->dwMajorVersion) + "." + std::to_string(second->dwMinorVersion);
      },
      "same record, version 6.2");
}

TEST_F(UtilsTest, SystemRoutinesByName) {
  EXPECT_EQ(GetSystemRoutineByName(u"KeQueryActiveGroupCount"), reinterpret_cast<PVOID>(&KeQueryActiveGroupCount));
  EXPECT_EQ(GetSystemRoutineByName(u"NoSuchRoutine"), nullptr);
  EXPECT_EQ(GetSystemRoutineByName(u"kequeryactivegroupcount"), nullptr) << "names are case-sensitive";
  km::control::set_system_routine("KeQueryActiveGroupCount", nullptr);
  EXPECT_EQ(GetSystemRoutineByName(u"KeQueryActiveGroupCount"), nullptr);
}

class ProcessorNumberTest : public KernelWithProcessors {
 protected:
  ProcessorNumberTest() : KernelWithProcessors({2, 3}) {}
};

TEST_F(ProcessorNumberTest, NumberWithinTheGroup) {
  GROUP_AFFINITY third_of_second_group{KAFFINITY{1} << 2, 1, {}};
  GROUP_AFFINITY previous{};
  KeSetSystemGroupAffinityThread(&third_of_second_group, &previous);
  KIRQL irql = KeRaiseIrqlToDpcLevel();
  EXPECT_EQ(GetCurrentProcessorNumberInGroup(), 2u);
  EXPECT_EQ(KeGetCurrentProcessorNumberEx(nullptr), 4u) << "its index over all groups differs";
  KeLowerIrql(irql);
  KeRevertToUserGroupAffinityThread(&previous);
}

}  // namespace
