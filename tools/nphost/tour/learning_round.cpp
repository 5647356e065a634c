// nphost's learning-mode round. See learning_round.h.

#include "learning_round.h"

#include <cstdio>

#include "corbel/kmtoum.h"
#include "host/simulated_host.h"
#include "km/km.h"

namespace nphost {
namespace {

// The sender's period while learning mode is on: exactly one of its rounds falls within it.
constexpr LONGLONG kSenderPeriod = 150'000'000;  // 15 s in 100-ns units

}  // namespace

bool run_learning_round(Component1& component1) {
  const size_t before = component1.message_count(KMTOUM_MSG_LEARNING_MODE);
  component1.subscribe(KMTOUM_MSG_LEARNING_MODE, true);
  {
    VirtualClock clock;
    LARGE_INTEGER interval;
    interval.QuadPart = -kSenderPeriod;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
  }
  const size_t batches = component1.message_count(KMTOUM_MSG_LEARNING_MODE) - before;
  std::printf("nphost: learning-mode batches after one sender period with a subscriber: %zu\n", batches);
  return batches <= 1;
}

}  // namespace nphost
