// What became of the frame lists a replay played through the MAC-frame layers: passed untouched,
// absorbed (the pipeline took them and re-injects what survives) or blocked, the lists the driver
// injected again, and from those the packets the pipeline's records dropped.
//
// Safe to add to from several threads at once.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

namespace nphost::replay {

// One list as its NIC logged it.
enum class ListFate {
  kPassed,    // the classify let it through untouched (to the wire or the stack)
  kAbsorbed,  // taken by the pipeline
  kBlocked,   // blocked: every packet dropped
  kInjected,  // a list the driver injected: the survivors of absorbed ones
};

class FrameListTally {
 public:
  void add(ListFate fate, size_t frames);

  // "N list(s) passed untouched, N absorbed and re-injected (N frame(s) out again), N blocked; N
  // packet(s) dropped": the dropped ones are the frames of absorbed and blocked lists that no
  // injection put back.
  std::string text() const;

 private:
  mutable std::mutex mutex_;
  size_t lists_[4] = {};
  size_t frames_[4] = {};
};

}  // namespace nphost::replay
