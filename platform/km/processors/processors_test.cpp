/*
 * Checks the processor layout and placement that the kernel fixture builds from its configuration:
 * how processor groups, counts and global indices follow from the per-group processor counts, and
 * how system affinity pins the calling thread to one processor. The last test runs six threads
 * that each raise to DISPATCH_LEVEL on two processors. Through a shared counter per processor, it
 * shows that two raised threads never run on the same processor at once.
 */
#include <atomic>
#include <vector>

#include "km/dispatcher.h"
#include "km/irql.h"
#include "km/object.h"
#include "km/status.h"
#include "km/thread.h"
#include "processes/thread_test_support.h"
#include "testing/kernel/kernel_fixture.h"

namespace {

class ProcessorsTest : public testing_support::KernelTest {
 protected:
  km::control::KernelConfig kernel_config() const override {
    km::control::KernelConfig config;
    // Group 0 gets three processors and group 1 gets two, so global indices 0-2 are in group 0 and
    // indices 3-4 are in group 1.
    config.processors_per_group = {3, 2};
    return config;
  }
};

TEST_F(ProcessorsTest, GroupsAndCountsFollowTheConfiguration) {
  EXPECT_EQ(KeQueryActiveGroupCount(), 2);
  EXPECT_EQ(KeQueryActiveProcessorCountEx(0), 3u);
  EXPECT_EQ(KeQueryActiveProcessorCountEx(1), 2u);
  EXPECT_EQ(KeQueryActiveProcessorCountEx(ALL_PROCESSOR_GROUPS), 5u);
  // The result holds only three bits, one for each processor of group 0, so it covers group 0
  // alone.
  EXPECT_EQ(KeQueryActiveProcessors(), KAFFINITY{0b111});
  PROCESSOR_NUMBER number{1, 1, 0};
  // Group 1, number 1 comes after group 0's three processors: 3 + 1 = 4.
  EXPECT_EQ(KeGetProcessorIndexFromNumber(&number), 4u);
  PROCESSOR_NUMBER back{};
  ASSERT_EQ(KeGetProcessorNumberFromIndex(3, &back), STATUS_SUCCESS);
  EXPECT_EQ(back.Group, 1);
  EXPECT_EQ(back.Number, 0);
}

TEST_F(ProcessorsTest, AffinityMovesTheThreadToAnAllowedProcessor) {
  // Bit 2 pins the thread to processor 2 of group 0. The affinity returned here is needed later to
  // revert.
  KAFFINITY previous = KeSetSystemAffinityThreadEx(KAFFINITY{1} << 2);
  EXPECT_EQ(KeGetCurrentProcessorNumberEx(nullptr), 2u);
  KIRQL old_irql;
  // Raising to DISPATCH_LEVEL must leave the pinned thread on processor 2.
  KeRaiseIrql(DISPATCH_LEVEL, &old_irql);
  EXPECT_EQ(KeGetCurrentProcessorNumberEx(nullptr), 2u);
  KeLowerIrql(old_irql);
  KeRevertToUserAffinityThreadEx(previous);
  // Bit 1 in group 1 selects global index 3 + 1 = 4.
  GROUP_AFFINITY second_group{KAFFINITY{1} << 1, 1, {}};
  GROUP_AFFINITY before{};
  KeSetSystemGroupAffinityThread(&second_group, &before);
  PROCESSOR_NUMBER number{};
  EXPECT_EQ(KeGetCurrentProcessorNumberEx(&number), 4u);
  EXPECT_EQ(number.Group, 1);
  KeRevertToUserGroupAffinityThread(&before);
}

// Threads at DISPATCH_LEVEL never share a processor: each one marks its processor busy while it
// stays raised, and many threads on two processors must never find a mark already set.
class DispatchExclusivityTest : public testing_support::KernelTest {
 protected:
  km::control::KernelConfig kernel_config() const override {
    km::control::KernelConfig config;
    config.processors_per_group = {2};
    return config;
  }
};

struct Occupancy {
  // There are two counters because the configuration below creates exactly two processors.
  std::atomic<int> per_processor[2]{};
  std::atomic<int> collisions{0};
  std::atomic<int> rounds{0};
};

void occupy_processors(PVOID context) {
  auto& occupancy = *static_cast<Occupancy*>(context);
  for (int round = 0; round < 300; ++round) {
    KIRQL old_irql;
    KeRaiseIrql(DISPATCH_LEVEL, &old_irql);
    ULONG processor = KeGetCurrentProcessorNumberEx(nullptr);
    // fetch_add returns the count from before the increment. Non-zero means another raised thread
    // already holds this processor.
    if (occupancy.per_processor[processor].fetch_add(1) != 0) occupancy.collisions.fetch_add(1);
    // Holds DISPATCH_LEVEL long enough for other threads to try the same processor. The signal
    // fence keeps the compiler from dropping the empty loop.
    for (int spin = 0; spin < 200; ++spin) {
      std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    occupancy.per_processor[processor].fetch_sub(1);
    KeLowerIrql(old_irql);
    occupancy.rounds.fetch_add(1);
  }
}

TEST_F(DispatchExclusivityTest, ThreadsAtDispatchNeverShareAProcessor) {
  Occupancy occupancy;
  std::vector<HANDLE> handles(6);
  for (HANDLE& handle : handles) {
    ASSERT_EQ(
        PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, occupy_processors, &occupancy),
        STATUS_SUCCESS);
  }
  for (HANDLE handle : handles) km::testing_support::join_system_thread(handle);
  // Six threads times 300 rounds gives 1800 completed rounds.
  EXPECT_EQ(occupancy.rounds.load(), 6 * 300);
  EXPECT_EQ(occupancy.collisions.load(), 0);
}

}  // namespace
