/*
 * Tests IDSTimeRingCurrentAt on a hand-built state whose ring covers eight u32 buckets. The ring's
 * clear routine records each range it is given in gClears and zeroes those buckets, so each test
 * can check both the current bucket and exactly what was emptied.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "ids_internal.h"

namespace {

// A state with a ring of eight u32 buckets over a window of 8 s (steps of 1 s).
struct RingState {
  LONG64 mark;
  ULONG buckets[8];
  PUCHAR current;
};

// Tests clear this themselves first, since it is shared by every test.
std::vector<std::pair<ULONG, ULONG>> gClears;  // (first bucket index, count)

const IDSTimeRing kRing = {offsetof(RingState, mark),
                           sizeof(ULONG),
                           offsetof(RingState, buckets),
                           8,
                           offsetof(RingState, current),
                           80000000,
                           10000000,
                           [](PUCHAR first, ULONG count, PVOID context) {
                             auto* state = static_cast<RingState*>(context);
                             // The clear routine gets the state as its context, so it can turn the
                             // bucket pointer back into an index.
                             const auto index = static_cast<ULONG>(reinterpret_cast<ULONG*>(first) - state->buckets);
                             gClears.emplace_back(index, count);
                             for (ULONG i = 0; i < count; ++i) state->buckets[index + i] = 0;
                           }};

ULONG index_of(const RingState& state, PUCHAR bucket) {
  return static_cast<ULONG>(reinterpret_cast<ULONG*>(bucket) - state.buckets);
}

PUCHAR current(RingState& state, LONG64 now) {
  return IDSTimeRingCurrentAt(reinterpret_cast<PUCHAR>(&state), &kRing, &state, now);
}

TEST(IdsTimeRingTest, ANewRingCollectsItsFirstWindowInItsFirstBucket) {
  gClears.clear();
  RingState state = {1000, {}, nullptr};
  EXPECT_EQ(index_of(state, current(state, 1000)), 0u);
  // A null current starts at the first bucket. 79999999 after the mark is still inside the window,
  // so nothing moves.
  EXPECT_EQ(index_of(state, current(state, 1000 + 79999999)), 0u);
  EXPECT_TRUE(gClears.empty());
}

// Used again 1.5 windows after its mark: five steps, five buckets emptied, three kept, the mark one
// step less than a window behind.
TEST(IdsTimeRingTest, AdvancesByTheStepsElapsedAndEmptiesTheBucketsItEnters) {
  gClears.clear();
  RingState state = {0, {1, 2, 3, 4, 5, 6, 7, 8}, nullptr};
  state.current = reinterpret_cast<PUCHAR>(&state.buckets[5]);
  const LONG64 now = 120000000;
  // Five steps take the current bucket from 5 through 6, 7, 0 and 1 to 2. The mark ends at
  // 50000000, the first value that leaves now minus mark below the window. The wrap splits the
  // clears into (6, 2) and (0, 3).
  EXPECT_EQ(index_of(state, current(state, now)), 2u);
  EXPECT_EQ(state.mark, 50000000);
  EXPECT_EQ(now - state.mark, 80000000 - 10000000);
  const ULONG expected[8] = {0, 0, 0, 4, 5, 6, 0, 0};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(state.buckets[i], expected[i]) << i;
}

TEST(IdsTimeRingTest, ARingIdleForTwoWindowsIsClearedWhole) {
  gClears.clear();
  RingState state = {0, {1, 2, 3, 4, 5, 6, 7, 8}, nullptr};
  state.current = reinterpret_cast<PUCHAR>(&state.buckets[3]);
  // 160000000 minus the mark is exactly two windows, so one call clears all eight buckets, the
  // current bucket stays 3, and the mark jumps to now.
  EXPECT_EQ(index_of(state, current(state, 160000000)), 3u);
  ASSERT_EQ(gClears.size(), 1u);
  EXPECT_EQ(gClears[0], std::make_pair(0u, 8u));
  EXPECT_EQ(state.mark, 160000000);
}

}  // namespace
