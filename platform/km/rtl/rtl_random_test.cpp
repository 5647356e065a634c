// RtlRandom: the sequence it steps through, its range and the seeds that would stall it (its IRQL
// rule is among kernel/irql_rules_test.cpp's).

#include <gtest/gtest.h>

#include <vector>

#include "km/irql.h"
#include "km/rtl.h"
#include "testing/kernel/kernel_fixture.h"

namespace {

using RtlRandomTest = testing_support::KernelTest;

struct RandomCase {
  ULONG seed;
  ULONG expected;  // seed × 48271 mod (2^31 − 1), a seed of 0 mod 2^31 − 1 taken as 1
};

const RandomCase kRandomCases[] = {
    {1, 48271},
    {2, 96542},
    {0, 48271},
    {0x7FFFFFFF, 48271},
    {0x80000000, 48271},               // 2^31 ≡ 1
    {0xFFFFFFFF, 48271},               // 2^32 − 1 ≡ 1
    {0x7FFFFFFE, 0x7FFFFFFF - 48271},  // −1 × 48271
};

TEST_F(RtlRandomTest, EachSeedGivesItsNumberAndBecomesIt) {
  for (const RandomCase& c : kRandomCases) {
    ULONG seed = c.seed;
    const ULONG value = RtlRandom(&seed);
    EXPECT_EQ(value, c.expected) << c.seed;
    EXPECT_EQ(seed, value) << c.seed;
  }
}

TEST_F(RtlRandomTest, ASequenceStaysInRangeAndRepeatsFromTheSameSeed) {
  ULONG seed = 0x12345678;
  ULONG again = 0x12345678;
  std::vector<ULONG> values;
  for (int i = 0; i < 1000; ++i) {
    values.push_back(RtlRandom(&seed));
    EXPECT_GE(values.back(), 1u);
    EXPECT_LE(values.back(), 0x7FFFFFFEu);
    EXPECT_EQ(RtlRandom(&again), values.back());
  }
  EXPECT_NE(values[0], values[1]);
}

TEST_F(RtlRandomTest, RunsAtApcLevel) {
  KIRQL old_irql;
  KeRaiseIrql(APC_LEVEL, &old_irql);
  ULONG seed = 1;
  EXPECT_EQ(RtlRandom(&seed), 48271u);
  KeLowerIrql(old_irql);
}

}  // namespace
