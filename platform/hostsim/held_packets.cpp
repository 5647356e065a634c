/*
 * Holds built packet lists under a mutex: keep appends, free_unpinned erases each set that nothing
 * references or clones any more, and the destructor sweeps once more and then moves the
 * still-pinned sets into a vector that is never freed.
 */
#include "held_packets.h"

#include "ndis/control/ledger.h"

namespace hostsim {
namespace {

// True as soon as any one list has references or clones left; a set with no lists counts as
// unpinned.
bool pinned(const ndis::control::BuiltLists& lists) {
  for (size_t i = 0; i < lists.size(); ++i) {
    if (ndis::control::references(lists.list(i)) != 0 || ndis::control::clones_of(lists.list(i)) != 0) return true;
  }
  return false;
}

}  // namespace

HeldPackets::~HeldPackets() {
  free_unpinned();
  // Deliberately never freed: the callout that pins them owns the outcome.
  static auto* abandoned = new std::vector<ndis::control::BuiltLists>;
  for (auto& lists : lists_) abandoned->push_back(std::move(lists));
}

void HeldPackets::keep(ndis::control::BuiltLists lists) {
  std::lock_guard lock(mutex_);
  lists_.push_back(std::move(lists));
}

void HeldPackets::free_unpinned() {
  std::lock_guard lock(mutex_);
  std::erase_if(lists_, [](const auto& lists) { return !pinned(lists); });
}

}  // namespace hostsim
