/*
 * Tests the utilities module against a simulated kernel. It covers which processor facts
 * Initialize_Utils derives from the group and processor counts, including systems that lack one or
 * both query routines, and shows that a second call within a start asks the system nothing. It
 * checks that the early step pins the start tick and the OS version, and what each clean-up makes
 * the next start ask again. The fixtures set each kernel's processor layout, and km::control calls
 * change the system between steps, so the order of calls inside a test decides what it proves.
 */
#include "common/utils.h"

#include <string>
#include <utility>
#include <vector>

#include "km/control/system.h"
#include "km/irql.h"
#include "km/status.h"
#include "km/time.h"
#include "testing/common/mem_test_support.h"

namespace {

using platform::seconds;

// Renders all three processor facts as one string, so each case checks them in one expectation;
// the wording must match the expected strings in the case tables exactly.
std::string processor_facts() {
  return "groups " + std::to_string(GetActiveProcessorGroupCount()) + ", processors " +
         std::to_string(GetActiveProcessorCount()) + ", per-cpu caches " + (PerCpuCachesAllowed() ? "on" : "off");
}

// Formats major.minor.build, so a test can tell which of two OS versions it set is the one the
// cached record holds.
std::string version_of(const RTL_OSVERSIONINFOW* version) {
  return std::to_string(version->dwMajorVersion) + "." + std::to_string(version->dwMinorVersion) + "." +
         std::to_string(version->dwBuildNumber);
}

// One simulated machine: its processors per group, which query routines are removed before
// Initialize_Utils runs, and the facts string expected afterwards.
struct UtilsProcessorCase {
  const char* name;
  std::vector<UCHAR> processors_per_group;
  bool without_group_count;      // the system lacks KeQueryActiveGroupCount
  bool without_processor_count;  // and/or KeQueryActiveProcessorCountEx
  const char* facts;
};

// Caches are allowed only with at most one group and at most 64 processors. For example, {64, 1}
// yields 2 groups and 65 processors, failing both tests. {4, 4} without either routine falls back
// to one group and the popcount of the affinity mask, 4, so caches stay on.
const UtilsProcessorCase kProcessorCases[] = {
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

// Lets googletest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const UtilsProcessorCase& c, std::ostream* out) { *out << c.name; }

// A kernel with the processors a test names; the utilities' clean-up at the end, as every unload
// ends, so the next test's kernel is asked afresh.
class KernelWithProcessors : public mem_testing::LibraryPiecesTest {
 protected:
  // Keeps the layout so that kernel_config can hand it to the simulated kernel.
  explicit KernelWithProcessors(std::vector<UCHAR> processors_per_group)
      : processors_per_group_(std::move(processors_per_group)) {}
  // Only the processor layout differs from a default configuration.
  km::control::KernelConfig kernel_config() const override {
    km::control::KernelConfig config;
    config.processors_per_group = processors_per_group_;
    return config;
  }

 private:
  std::vector<UCHAR> processors_per_group_;
};

// googletest allows GetParam in the fixture's constructor, so each case's layout is in place
// before the kernel is configured.
class InitializeUtilsTest : public KernelWithProcessors, public ::testing::WithParamInterface<UtilsProcessorCase> {
 protected:
  InitializeUtilsTest() : KernelWithProcessors(GetParam().processors_per_group) {}
};

// The routines are removed before Initialize_Utils runs because it looks them up by name on each
// call that is not skipped; removing them afterwards would change nothing.
TEST_P(InitializeUtilsTest, ProcessorFactsDecidePerCpuCaches) {
  const UtilsProcessorCase& c = GetParam();
  if (c.without_group_count) km::control::set_system_routine("KeQueryActiveGroupCount", nullptr);
  if (c.without_processor_count) km::control::set_system_routine("KeQueryActiveProcessorCountEx", nullptr);
  EXPECT_EQ(Initialize_Utils(), STATUS_SUCCESS);
  EXPECT_EQ(processor_facts(), c.facts);
}

// Names each instance after its case, so a failure reads, for example,
// Processors/InitializeUtilsTest.ProcessorFactsDecidePerCpuCaches/TwoGroups.
INSTANTIATE_TEST_SUITE_P(Processors, InitializeUtilsTest, ::testing::ValuesIn(kProcessorCases),
                         [](const auto& test) { return std::string(test.param.name); });

using UtilsTest = mem_testing::LibraryPiecesTest;

// A KeQueryActiveGroupCount replacement whose answer differs from the default kernel's single
// group, so a test can tell whether the system was asked again.
USHORT five_groups() { return 5; }

// The first call fixes the facts and sets processor_facts.known. The second call returns on that
// flag before any routine lookup, so the five-group replacement is never called.
TEST_F(UtilsTest, InitializeUtilsRunsOnlyOnce) {
  ASSERT_EQ(Initialize_Utils(), STATUS_SUCCESS);
  // A later call, as the module step makes after the allocators' set-up has run it, asks the
  // system nothing more.
  km::control::set_system_routine("KeQueryActiveGroupCount", reinterpret_cast<void*>(&five_groups));
  EXPECT_EQ(Initialize_Utils(), STATUS_SUCCESS);
  // This is still the default kernel's one group of four processors, not five groups.
  EXPECT_EQ(processor_facts(), "groups 1, processors 4, per-cpu caches on");
}

// The early step reads both values once: the tick after the first 10 seconds and version 6.1.7601.
// The later 5 seconds and the version change must not show through the getters.
TEST_F(UtilsTest, EarlyInitializationKeepsTheStartTickAndTheVersion) {
  advance(seconds(10));
  km::control::set_os_version(6, 1, 7601);
  LARGE_INTEGER ticks;
  KeQueryTickCount(&ticks);
  EXPECT_EQ(Initialize_Utils_Early(), STATUS_SUCCESS);
  advance(seconds(5));
  km::control::set_os_version(10, 0, 19045);
  EXPECT_EQ(GetDriverStartTickCount(), static_cast<ULONG64>(ticks.QuadPart));
  const RTL_OSVERSIONINFOW* version = GetOsVersionInfo();
  EXPECT_EQ(version_of(version), "6.1.7601");
  // 276 is sizeof RTL_OSVERSIONINFOW, which GetOsVersionInfo stores in dwOSVersionInfoSize before
  // calling RtlGetVersion.
  EXPECT_EQ(version->dwOSVersionInfoSize, 276u);
}

// With no early step, GetOsVersionInfo loads the record on first use. After that it returns the
// same record, whatever version is set later.
TEST_F(UtilsTest, VersionIsReadOnFirstUseWithoutTheEarlyStep) {
  km::control::set_os_version(6, 2, 9200);
  const RTL_OSVERSIONINFOW* first = GetOsVersionInfo();
  km::control::set_os_version(6, 3, 9600);
  const RTL_OSVERSIONINFOW* second = GetOsVersionInfo();
  EXPECT_EQ(first, second) << "one record";
  EXPECT_EQ(version_of(second), "6.2.9200");
}

// What the next start learns after each clean-up, when the system has changed in between (as the
// next test's kernel differs from this one's).
struct RestartCase {
  // The label that SCOPED_TRACE shows when one of this case's expectations fails.
  const char* why;
  // Whether Cleanup_Utils runs between the two starts; the next field does the same for
  // Cleanup_Utils_Early.
  bool cleanup_utils;
  bool cleanup_utils_early;
  const char* facts;
  const char* version;
};

// Cleanup_Utils clears only processor_facts.known. The second Initialize_Utils therefore sees five
// groups, but os_version_loaded stays set and the first version remains. Cleanup_Utils_Early
// resets both structs, so both facts are asked again. That happens even without Cleanup_Utils,
// because known is reset along with them.
const RestartCase kRestarts[] = {
    {"no clean-up: everything is kept", false, false, "groups 1, processors 4, per-cpu caches on", "6.1.7601"},
    {"Cleanup_Utils: the processors are asked again, the version kept", true, false,
     "groups 5, processors 4, per-cpu caches off", "6.1.7601"},
    // A start that failed before Initialize_Utils's turn runs only the early clean-up.
    {"Cleanup_Utils_Early alone: everything is asked again", false, true, "groups 5, processors 4, per-cpu caches off",
     "10.0.19045"},
    {"both, as an unload runs them", true, true, "groups 5, processors 4, per-cpu caches off", "10.0.19045"},
};

// Each round starts from a 6.1.7601 kernel with its real routines, then runs the chosen clean-ups.
// It then changes the version and the group count before starting a second time.
TEST_F(UtilsTest, AStartAfterTheCleanUpsAsksTheSystemAgain) {
  for (const RestartCase& c : kRestarts) {
    SCOPED_TRACE(c.why);
    km::control::set_os_version(6, 1, 7601);
    // Undoes the previous round's five-group replacement, so that each round's first start sees
    // one group.
    km::control::reset_system_routines();
    ASSERT_EQ(Initialize_Utils_Early(), STATUS_SUCCESS);
    ASSERT_EQ(Initialize_Utils(), STATUS_SUCCESS);
    if (c.cleanup_utils) Cleanup_Utils();
    if (c.cleanup_utils_early) Cleanup_Utils_Early();

    km::control::set_os_version(10, 0, 19045);
    km::control::set_system_routine("KeQueryActiveGroupCount", reinterpret_cast<void*>(&five_groups));
    ASSERT_EQ(Initialize_Utils_Early(), STATUS_SUCCESS);
    ASSERT_EQ(Initialize_Utils(), STATUS_SUCCESS);
    EXPECT_EQ(processor_facts(), c.facts);
    EXPECT_EQ(version_of(GetOsVersionInfo()), c.version);

    // Both clean-ups end each round, so the next round's first start asks afresh whatever this
    // round skipped.
    Cleanup_Utils();
    Cleanup_Utils_Early();
  }
}

// A name that is unknown or has been removed yields null, which is the value Initialize_Utils
// replaces with its fallback routines.
TEST_F(UtilsTest, SystemRoutinesByName) {
  // Found through the kernel image's export, which goes on to the routine.
  auto group_count = reinterpret_cast<USHORT (*)()>(GetSystemRoutineByName(u"KeQueryActiveGroupCount"));
  ASSERT_NE(group_count, nullptr);
  EXPECT_EQ(group_count(), KeQueryActiveGroupCount());
  EXPECT_EQ(GetSystemRoutineByName(u"NoSuchRoutine"), nullptr);
  EXPECT_EQ(GetSystemRoutineByName(u"kequeryactivegroupcount"), nullptr) << "names are case-sensitive";
  km::control::set_system_routine("KeQueryActiveGroupCount", nullptr);
  EXPECT_EQ(GetSystemRoutineByName(u"KeQueryActiveGroupCount"), nullptr);
}

// Two groups of 2 and 3 processors. The third processor of the second group is therefore number 2
// within its group and index 4 overall: the 2 processors of group 0 plus its own 2.
class ProcessorNumberTest : public KernelWithProcessors {
 protected:
  ProcessorNumberTest() : KernelWithProcessors({2, 3}) {}
};

TEST_F(ProcessorNumberTest, NumberWithinTheGroup) {
  // Bit 2 of group 1's mask pins the thread to that group's third processor.
  GROUP_AFFINITY third_of_second_group{KAFFINITY{1} << 2, 1, {}};
  GROUP_AFFINITY previous{};
  KeSetSystemGroupAffinityThread(&third_of_second_group, &previous);
  // At DISPATCH_LEVEL the thread cannot be rescheduled while it reads its processor number.
  KIRQL irql = KeRaiseIrqlToDpcLevel();
  EXPECT_EQ(GetCurrentProcessorNumberInGroup(), 2u);
  EXPECT_EQ(KeGetCurrentProcessorNumberEx(nullptr), 4u) << "its index over all groups differs";
  // IRQL is lowered and the affinity restored in the reverse order of taking them.
  KeLowerIrql(irql);
  KeRevertToUserGroupAffinityThread(&previous);
}

}  // namespace
