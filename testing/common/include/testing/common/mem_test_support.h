// What the tests of objects and allocators share: the library's own registrations found by name,
// and fixtures that start the memory module and its fixed-size allocators the way the module table
// does, or leave the starting to the test, and end as an unload ends: the utilities forget what
// they learnt of the test's kernel, so the next test's is asked afresh.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/auto_init.h"
#include "common/memory.h"
#include "common/utils.h"
#include "km/irql.h"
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
inline std::vector<const AutoInitEntry*> registered_table(const std::vector<const char*>& names) {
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

// The library's first steps in the order both drivers list them: the utilities' start facts, the
// memory module, the kind with the allocators this library registers itself, and the processor
// facts. Run backward, their clean-ups leave nothing the next test's kernel could find stale.
inline const std::vector<const char*> kMemUtilsTable = {"Initialize_Utils_Early",
                                                        "InitializeMemUtils",
                                                        "gvMemUtilsFixedAllocs",
                                                        "tb01",
                                                        "tb20",
                                                        "tb10",
                                                        "tb02",
                                                        "tbtf",
                                                        "tb05",
                                                        "tb40",
                                                        "Initialize_Utils"};

// The counters of an allocator's lookaside list.
inline const GENERAL_LOOKASIDE& lookaside_of(const FixedAlloc* allocator) { return allocator->lookaside.nonpaged.L; }

// Blocks of an allocator that are in use now: taken from its lookaside list and not given back,
// less those parked in the processors' caches (a block reaches a cache only after the list handed
// it out, and goes back to the list from there).
inline LONG64 fixed_blocks_in_use(const FixedAlloc* allocator) {
  const GENERAL_LOOKASIDE& list = lookaside_of(allocator);
  LONG64 in_use = LONG64{list.TotalAllocates} - LONG64{list.TotalFrees};
  if (allocator->cpu_cache != nullptr) {
    for (const FixedAllocCpuSlot& slot : allocator->cpu_cache->slots) in_use -= slot.count;
  }
  return in_use;
}

// The header in front of what a size-class owner handed out.
inline const SizeClassHeader* size_class_header(const void* bytes) {
  return static_cast<const SizeClassHeader*>(bytes) - 1;
}

// A fresh kernel for tests that start pieces of the library by hand. The tear-down runs the last
// clean-up of every unload, the utilities' early one, so the version and the processor facts the
// pieces read are read again from the next test's kernel.
class LibraryPiecesTest : public testing_support::KernelTest {
 protected:
  void TearDown() override {
    Cleanup_Utils_Early();
    KernelTest::TearDown();
  }
};

// A fresh kernel with the library's first steps started, as the module table starts them, and
// after them the items a test names (its module's allocators); the tear-down cleans them up and
// then checks that nothing leaked.
class MemUtilsTest : public testing_support::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    std::vector<const char*> names = kMemUtilsTable;
    for (const char* name : more_items()) names.push_back(name);
    table_ = registered_table(names);
    ASSERT_EQ(table_.size(), names.size());
    ASSERT_EQ(process_auto_init_table(table_, AutoInitStepInit, nullptr, FALSE), 0);
  }
  virtual std::vector<const char*> more_items() const { return {}; }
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
