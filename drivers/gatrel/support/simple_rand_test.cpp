#include "support/simple_rand.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "km/control/kernel.h"
#include "km/irql.h"
#include "km/status.h"
#include "testing/common/mem_test_support.h"
#include "testing/kernel/background_thread.h"

namespace {

// With system time XOR tick count 0 at start-up, the seed words are the multiply-with-carry
// sequence's 2nd, 4th, ... values as they are: state 0's is 2396425367 and the shared state's
// (the 33rd) 4149800539. The first xorshift128 outputs are 3701687786 and 458299110.
constexpr ULONG kProcessor0First = 3701687786u ^ 2396425367u;
constexpr ULONG kProcessor0Second = 458299110u ^ 2396425367u;
constexpr ULONG kSharedFirst = 3701687786u ^ 4149800539u;
constexpr ULONG kSharedSecond = 458299110u ^ 4149800539u;

std::vector<ULONG> next_values(size_t count) {
  std::vector<ULONG> values(count);
  for (ULONG& value : values) value = SimpleRand_Next();
  return values;
}

std::vector<ULONG> next_values_on(ULONG processor, size_t count) {
  mem_testing::AtIrql at_dispatch(DISPATCH_LEVEL, processor);
  return next_values(count);
}

// A kernel whose system time at start equals its tick count (10 minutes of interrupt time are
// 38400 ticks of 15.625 ms), so the generator's start value is 0; `processors` in one group.
km::control::KernelConfig config_with_zero_start(UCHAR processors) {
  km::control::KernelConfig config;
  config.clock.system_time_at_start = config.clock.interrupt_time_at_start / 156250;
  config.processors_per_group = {processors};
  return config;
}

class SimpleRandTest : public testing_support::KernelTest {
 protected:
  km::control::KernelConfig kernel_config() const override { return config_with_zero_start(4); }
  void SetUp() override {
    KernelTest::SetUp();
    ASSERT_EQ(Initialize_SimpleRand(), STATUS_SUCCESS);
  }
  void TearDown() override {
    Cleanup_SimpleRand();
    KernelTest::TearDown();
  }
};

TEST_F(SimpleRandTest, WithTimeXorTicksZeroProcessor0StartsWithTheSeededValue) {
  EXPECT_EQ(next_values_on(0, 2), (std::vector<ULONG>{kProcessor0First, kProcessor0Second}));
}

TEST_F(SimpleRandTest, BelowDispatchLevelEveryThreadDrawsFromTheSharedState) {
  {
    mem_testing::AtIrql at_apc(APC_LEVEL, 0);
    EXPECT_EQ(SimpleRand_Next(), kSharedFirst);
  }
  EXPECT_EQ(SimpleRand_Next(), kSharedSecond);
  EXPECT_EQ(next_values_on(0, 1), std::vector<ULONG>{kProcessor0First});  // untouched so far
}

TEST_F(SimpleRandTest, ProcessorsDifferOnlyByTheirSeedWords) {
  const std::vector<ULONG> first = next_values_on(0, 64);
  const std::vector<ULONG> second = next_values_on(1, 64);
  EXPECT_NE(first, second);
  for (size_t i = 1; i < first.size(); ++i) EXPECT_EQ(first[i] ^ second[i], first[0] ^ second[0]) << i;
}

TEST_F(SimpleRandTest, GeneratorsSeededAtDifferentTimesDiffer) {
  const std::vector<ULONG> earlier = next_values(16);
  advance(platform::seconds(1));
  ASSERT_EQ(Initialize_SimpleRand(), STATUS_SUCCESS);
  const std::vector<ULONG> later = next_values(16);
  EXPECT_NE(earlier, later);
  for (size_t i = 1; i < earlier.size(); ++i) EXPECT_EQ(earlier[i] ^ later[i], earlier[0] ^ later[0]) << i;
}

// At APC_LEVEL threads share a processor and may move between processors, so they must not step
// a processor's state: four of them on processor 0 draw exactly the shared state's values.
TEST_F(SimpleRandTest, ThreadsAtApcLevelOnOneProcessorShareTheLockedState) {
  constexpr size_t kThreads = 4;
  constexpr size_t kPerThread = 500;
  std::vector<ULONG> expected = next_values(kThreads * kPerThread);
  ASSERT_EQ(Initialize_SimpleRand(), STATUS_SUCCESS);  // no time passed: the same seeds

  std::array<std::vector<ULONG>, kThreads> drawn;
  {
    std::vector<std::unique_ptr<testing_support::BackgroundThread>> threads;
    for (std::vector<ULONG>& values : drawn) {
      threads.push_back(std::make_unique<testing_support::BackgroundThread>([&values] {
        mem_testing::AtIrql at_apc(APC_LEVEL, 0);
        values = next_values(kPerThread);
      }));
    }
  }
  std::vector<ULONG> all;
  for (const std::vector<ULONG>& values : drawn) all.insert(all.end(), values.begin(), values.end());
  std::sort(all.begin(), all.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(all, expected);
  EXPECT_EQ(next_values_on(0, 1), std::vector<ULONG>{kProcessor0First});
}

class SimpleRandManyProcessorsTest : public SimpleRandTest {
 protected:
  km::control::KernelConfig kernel_config() const override { return config_with_zero_start(34); }
};

TEST_F(SimpleRandManyProcessorsTest, ProcessorsFrom32OnDrawFromTheSharedState) {
  EXPECT_EQ(next_values_on(32, 1), std::vector<ULONG>{kSharedFirst});
  EXPECT_EQ(next_values_on(33, 1), std::vector<ULONG>{kSharedSecond});
  EXPECT_NE(next_values_on(31, 1), std::vector<ULONG>{kSharedFirst});
}

}  // namespace
