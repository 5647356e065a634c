/*
 * Counts, under one mutex, the lists and frames of each ListFate, and renders them as one summary
 * line whose dropped packets are the absorbed and blocked frames less those injected again.
 */
#include "replay/frame_list_tally.h"

#include <cstdio>

namespace nphost::replay {

void FrameListTally::add(ListFate fate, size_t frames) {
  const auto index = static_cast<size_t>(fate);
  std::lock_guard lock(mutex_);
  ++lists_[index];
  frames_[index] += frames;
}

std::string FrameListTally::text() const {
  std::lock_guard lock(mutex_);
  // E.g. 5 absorbed plus 2 blocked frames with 4 injected gives 7 - 4 = 3 dropped; more injected
  // than taken prints 0, not an unsigned wrap.
  const size_t taken =
      frames_[static_cast<size_t>(ListFate::kAbsorbed)] + frames_[static_cast<size_t>(ListFate::kBlocked)];
  const size_t out_again = frames_[static_cast<size_t>(ListFate::kInjected)];
  char text[256];
  std::snprintf(text, sizeof text,
                "%zu list(s) passed untouched, %zu absorbed and re-injected (%zu frame(s) out again), %zu blocked; "
                "%zu packet(s) dropped",
                lists_[static_cast<size_t>(ListFate::kPassed)], lists_[static_cast<size_t>(ListFate::kAbsorbed)],
                out_again, lists_[static_cast<size_t>(ListFate::kBlocked)], taken > out_again ? taken - out_again : 0);
  return text;
}

}  // namespace nphost::replay
