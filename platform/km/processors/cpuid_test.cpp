// KmCpuid: the host processor's answers, and the ones a test puts in their place until a reset or
// the next kernel start.

#include <cpuid.h>
#include <gtest/gtest.h>

#include <array>

#include "km/control/kernel.h"
#include "km/control/system.h"
#include "km/irql.h"
#include "km/system.h"
#include "testing/kernel/kernel_fixture.h"

namespace {

using CpuidTest = testing_support::KernelTest;

std::array<int, 4> km_cpuid(int leaf) {
  std::array<int, 4> registers{};
  KmCpuid(registers.data(), leaf);
  return registers;
}

// Leaf 0's answer (the highest leaf and the vendor) never changes while the process runs.
std::array<int, 4> host_leaf0() {
  unsigned registers[4] = {};
  __cpuid_count(0, 0, registers[0], registers[1], registers[2], registers[3]);
  return {static_cast<int>(registers[0]), static_cast<int>(registers[1]), static_cast<int>(registers[2]),
          static_cast<int>(registers[3])};
}

constexpr int kSsse3 = 1 << 9;  // leaf 1, ECX

TEST_F(CpuidTest, AnswersTheHostProcessorByDefault) { EXPECT_EQ(km_cpuid(0), host_leaf0()); }

TEST_F(CpuidTest, ASetLeafIsAnsweredAtAnyIrqlAndOtherLeavesStayTheHosts) {
  const std::array<int, 4> without_ssse3 = {0x000906EA, 0, 0, 0};
  km::control::set_cpuid(1, without_ssse3);
  EXPECT_EQ(km_cpuid(1), without_ssse3);
  {
    KIRQL old_irql;
    KeRaiseIrql(DISPATCH_LEVEL, &old_irql);
    EXPECT_EQ(km_cpuid(1)[2] & kSsse3, 0);
    KeLowerIrql(old_irql);
  }
  EXPECT_EQ(km_cpuid(0), host_leaf0());
  const std::array<int, 4> with_ssse3 = {0x000906EA, 0, kSsse3, 0};
  km::control::set_cpuid(1, with_ssse3);
  EXPECT_EQ(km_cpuid(1), with_ssse3);
}

TEST_F(CpuidTest, AResetAndAStartGoBackToTheHost) {
  km::control::set_cpuid(0, {1, 2, 3, 4});
  km::control::reset_cpuid();
  EXPECT_EQ(km_cpuid(0), host_leaf0());
  km::control::set_cpuid(0, {1, 2, 3, 4});
  ASSERT_TRUE(km::control::stop_kernel().empty());
  km::control::start_kernel(kernel_config());
  EXPECT_EQ(km_cpuid(0), host_leaf0());
}

}  // namespace
