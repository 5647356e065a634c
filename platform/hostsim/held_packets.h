// Packets the stack indicated that outlive their life because a callout still pins them. The
// threads of connections that play at once keep and free them.
#pragma once

#include <mutex>
#include <vector>

#include "ndis/control/shapes.h"

namespace hostsim {

class HeldPackets {
 public:
  HeldPackets() = default;
  // Frees what no callout pins any more; what is still pinned is left allocated (the kernel's stop
  // reports it), since freeing a pinned list is a bug check.
  ~HeldPackets();
  HeldPackets(const HeldPackets&) = delete;
  HeldPackets& operator=(const HeldPackets&) = delete;

  void keep(ndis::control::BuiltLists lists);
  // Frees the packets no callout pins any more.
  void free_unpinned();

 private:
  std::mutex mutex_;
  std::vector<ndis::control::BuiltLists> lists_;
};

}  // namespace hostsim
