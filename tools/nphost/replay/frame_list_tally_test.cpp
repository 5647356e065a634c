#include "replay/frame_list_tally.h"

#include <gtest/gtest.h>

namespace {

using nphost::replay::FrameListTally;
using nphost::replay::ListFate;

TEST(FrameListTallyTest, NothingPlayedIsAllZero) {
  EXPECT_EQ(FrameListTally().text(),
            "0 list(s) passed untouched, 0 absorbed and re-injected (0 frame(s) out again), 0 blocked; 0 packet(s) "
            "dropped");
}

// Two lists absorbed (3 and 2 frames) of which 4 frames came back, one list of 2 blocked: the
// record dropped one packet of the absorbed ones and both blocked ones.
TEST(FrameListTallyTest, TheDroppedPacketsAreWhatNoInjectionPutBack) {
  FrameListTally tally;
  tally.add(ListFate::kPassed, 1);
  tally.add(ListFate::kPassed, 1);
  tally.add(ListFate::kAbsorbed, 3);
  tally.add(ListFate::kAbsorbed, 2);
  tally.add(ListFate::kInjected, 3);
  tally.add(ListFate::kInjected, 1);
  tally.add(ListFate::kBlocked, 2);
  EXPECT_EQ(tally.text(),
            "2 list(s) passed untouched, 2 absorbed and re-injected (4 frame(s) out again), 1 blocked; 3 packet(s) "
            "dropped");
}

}  // namespace
