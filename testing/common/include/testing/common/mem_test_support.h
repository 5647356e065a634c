// What the tests of objects and allocators share: the library's own registrations found by name,
// a fixture that starts the memory module and its fixed-size allocators the way the module table
// does, and a way to run a test in a process of its own when facts that the library fixes once per
// process are stale.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/auto_init.h"
#include "common/memory.h"
#include "common/utils.h"
#include "km/irql.h"
#include "km/system.h"
#include "testing/kernel/kernel_fixture.h"

namespace mem_testing {

// The registration of that name, or null.
inline const GviRegistration* find_registration(const char* name) {
  for (const GviRegistration* r = gvi_registrations(); r != nullptr; r = r->next) {
    if (std::strcmp(r->name, name) == 0) return r;
  }
  return nullptr;
}

// The registrations of those names, in that order, as a table for process_auto_init_table; a
// name that is not registered fails the test and leaves no slot.
inline std::vector<const AutoInitEntry*> registered_table(std::initializer_list<const char*> names) {
  std::vector<const AutoInitEntry*> table;
  for (const char* name : names) {
    const GviRegistration* r = find_registration(name);
    EXPECT_NE(r, nullptr) << name << " is not registered";
    if (r != nullptr) table.push_back(&r->entry);
  }
  return table;
}

// A fixed-size allocator registered as an item of "gvMemUtilsFixedAllocs".
inline FixedAlloc* registered_fixed_alloc(const char* name) {
  const GviRegistration* r = find_registration(name);
  if (r == nullptr || r->entry.marker != &FIXED_ALLOC_MARKER) return nullptr;
  return static_cast<FixedAlloc*>(r->entry.descriptor);
}

// The library's memory steps in the order both drivers list them: the module, then the kind with
// the allocators this library registers itself.
inline const std::vector<const char*> kMemUtilsTable = {"InitializeMemUtils", "gvMemUtilsFixedAllocs", "tb01",
                                                        "tb20", "tb10", "tb02", "tbtf", "tb05", "tb40"};

// The counters of an allocator's lookaside list.
inline const GENERAL_LOOKASIDE& lookaside_of(const FixedAlloc* allocator) { return allocator->lookaside.nonpaged.L; }

// The header in front of what a size-class owner handed out.
inline const SizeClassHeader* size_class_header(const void* bytes) {
  return static_cast<const SizeClassHeader*>(bytes) - 1;
}

// Runs the current test again, alone, in a new process of this binary, and fails when it fails
// there. For a test whose process-wide facts were fixed by an earlier test of this process. The
// child runs that one test whatever shard this process runs.
inline void rerun_in_fresh_process() {
  if (std::getenv("NP_FRESH_PROCESS") != nullptr) {
    ADD_FAILURE() << "the facts are stale even in a process of its own";
    return;
  }
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  char self[4096];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  self[length] = '\0';
  std::string command = std::string("env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX NP_FRESH_PROCESS=1 '") + self + "' '--gtest_filter=" + test->test_suite_name() +
                        "." + test->name() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << "failed in a process of its own: " << command;
}

// For a fixture's SetUp: when the facts the test needs are stale in this process, runs the test in
// a process of its own and skips it here.
#define RERUN_IN_FRESH_PROCESS_IF(stale)                \
  do {                                                  \
    if (stale) {                                        \
      mem_testing::rerun_in_fresh_process();            \
      GTEST_SKIP() << "ran in a process of its own";    \
    }                                                   \
  } while (0)

// The processor facts were fixed for another kernel of this process.
inline bool processor_facts_stale() {
  Initialize_Utils();
  return GetActiveProcessorGroupCount() != KeQueryActiveGroupCount() ||
         GetActiveProcessorCount() != KeQueryActiveProcessorCountEx(ALL_PROCESSOR_GROUPS);
}

// The system's version was read for another kernel of this process.
inline bool os_version_stale() {
  RTL_OSVERSIONINFOW now{};
  now.dwOSVersionInfoSize = sizeof now;
  RtlGetVersion(&now);
  const RTL_OSVERSIONINFOW* kept = GetOsVersionInfo();
  return kept->dwMajorVersion != now.dwMajorVersion || kept->dwMinorVersion != now.dwMinorVersion ||
         kept->dwBuildNumber != now.dwBuildNumber;
}

// A fresh kernel with the memory module and the library's fixed-size allocators started, as the
// module table starts them; the tear-down stops them and then checks that nothing leaked.
class MemUtilsTest : public testing_support::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    for (const char* name : kMemUtilsTable) {
      const GviRegistration* r = find_registration(name);
      ASSERT_NE(r, nullptr) << name << " is not registered";
      table_.push_back(&r->entry);
    }
    ASSERT_EQ(process_auto_init_table(table_, AutoInitStepInit, nullptr, FALSE), 0);
  }
  void TearDown() override {
    process_auto_init_table(table_, AutoInitStepCleanup, nullptr, TRUE);
    KernelTest::TearDown();
  }

 private:
  std::vector<const AutoInitEntry*> table_;
};

// Holds the thread at an IRQL on one processor for a scope.
class AtIrql {
 public:
  AtIrql(KIRQL irql, ULONG processor) {
    previous_affinity_ = KeSetSystemAffinityThreadEx(KAFFINITY{1} << processor);
    KeRaiseIrql(irql, &previous_irql_);
  }
  ~AtIrql() {
    KeLowerIrql(previous_irql_);
    KeRevertToUserAffinityThreadEx(previous_affinity_);
  }
  AtIrql(const AtIrql&) = delete;
  AtIrql& operator=(const AtIrql&) = delete;

 private:
  KAFFINITY previous_affinity_;
  KIRQL previous_irql_;
};

}  // namespace mem_testing
