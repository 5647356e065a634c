// The rare side of the locks' store-then-load handshakes (asymmetric_fence.h).

#include "asymmetric_fence.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "km/bugcheck.h"

namespace km {

namespace detail {
constinit std::atomic<bool> asymmetric_fences{false};
}  // namespace detail

namespace {

long membarrier(int command) { return syscall(__NR_membarrier, command, 0, 0); }

// Once per process; a forked child inherits the registration, and a program started by exec
// registers again when it first starts a kernel.
bool membarrier_registered() {
  static const bool registered = membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
  return registered;
}

}  // namespace

void use_asymmetric_fences(bool wanted) {
  detail::asymmetric_fences.store(wanted && membarrier_registered(), std::memory_order_relaxed);
}

void heavy_fence() {
  if (!detail::asymmetric_fences.load(std::memory_order_relaxed)) return;
  // The registration succeeded, so this cannot fail; if it did, the hot sides would go on without
  // the barrier they count on and a wake-up could be lost.
  if (membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0) {
    bugcheck(MANUALLY_INITIATED_CRASH, "membarrier failed after its registration succeeded");
  }
}

}  // namespace km
