/*
 * Fans the engine's re-authorization and transport-injection reports out to every live
 * EngineWatch. A process-wide EngineWatchers list holds the watches: the first watch to register
 * installs its two static callbacks as the engine's observers, and the last one to leave removes
 * them. Each callback locks the list and hands the report to every watch, which stores it under
 * its own mutex and signals its event. A waiting thread then rechecks its query until it matches
 * or the deadline passes.
 */
#include "engine_watch.h"

#include <algorithm>

#include "base/scheduler.h"
#include "km/km.h"
#include "ndis/control/shapes.h"

namespace hostsim {

// The watches alive. `changing` orders the installs and removals of the engine's observers with
// the watches coming and going; `mutex` guards the list, which the observers read on the engine's
// threads.
struct EngineWatchers {
  std::mutex changing;
  std::mutex mutex;
  std::vector<EngineWatch*> watches;

  static EngineWatchers& instance() {
    static EngineWatchers watchers;
    return watchers;
  }

  // The list mutex is held while each watch's own mutex is taken, so a watch cannot finish
  // unregistering in the middle of a report. No path takes the two locks in the other order.
  static void tell_reauthorization(UINT64 operation, const wfp::control::ClassifyVerdict& verdict) {
    EngineWatchers& w = instance();
    std::lock_guard lock(w.mutex);
    for (EngineWatch* watch : w.watches) watch->reauthorized(operation, verdict);
  }

  static void tell_injection(const wfp::control::TransportInjectionInfo& injection) {
    // The payload bytes are copied before the list lock is taken, because the lists go back to the
    // callout after completion.
    SeenInjection seen{injection, {}};
    for (const NET_BUFFER_LIST* list : injection.lists) {
      std::vector<UCHAR> bytes = ndis::control::data_of(list);
      seen.data.insert(seen.data.end(), bytes.begin(), bytes.end());
    }
    EngineWatchers& w = instance();
    std::lock_guard lock(w.mutex);
    for (EngineWatch* watch : w.watches) watch->injected(seen);
  }
};

EngineWatch::EngineWatch() {
  KeInitializeEvent(&changed_, SynchronizationEvent, FALSE);
  EngineWatchers& w = EngineWatchers::instance();
  // `changing` is held across the emptiness check and the observer install. A constructor and the
  // last destructor therefore cannot interleave and leave the observers removed while a watch is
  // registered.
  std::lock_guard changing(w.changing);
  bool first = false;
  {
    std::lock_guard lock(w.mutex);
    first = w.watches.empty();
    w.watches.push_back(this);
  }
  if (first) {
    wfp::control::set_reauthorization_observer(EngineWatchers::tell_reauthorization);
    wfp::control::set_transport_injection_observer(EngineWatchers::tell_injection);
  }
}

EngineWatch::~EngineWatch() {
  EngineWatchers& w = EngineWatchers::instance();
  std::lock_guard changing(w.changing);
  bool last = false;
  {
    std::lock_guard lock(w.mutex);
    std::erase(w.watches, this);
    last = w.watches.empty();
  }
  if (last) {
    wfp::control::set_reauthorization_observer(nullptr);
    wfp::control::set_transport_injection_observer(nullptr);
  }
}

void EngineWatch::reauthorized(UINT64 operation, const wfp::control::ClassifyVerdict& verdict) {
  {
    std::lock_guard lock(mutex_);
    reauthorizations_[operation] = verdict;
  }
  KeSetEvent(&changed_, 0, FALSE);
}

void EngineWatch::injected(const SeenInjection& seen) {
  {
    std::lock_guard lock(mutex_);
    injections_.push_back(seen);
  }
  KeSetEvent(&changed_, 0, FALSE);
}

// The event is an auto-reset synchronization event that is set on any arrival, including another
// operation's. Each wake therefore rechecks `found` under the mutex and waits again for the time
// that remains.
template <typename Found>
auto EngineWatch::wait_for(platform::Time deadline, Found found) -> decltype(found()) {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (auto value = found()) return value;
    }
    const platform::Time now = platform::scheduler().interrupt_time();
    if (now >= deadline) return std::nullopt;
    LARGE_INTEGER timeout;
    // A negative timeout makes the kernel wait relative to now, for whatever remains until the
    // deadline.
    timeout.QuadPart = -(deadline - now);
    KeWaitForSingleObject(&changed_, Executive, KernelMode, FALSE, &timeout);
  }
}

std::optional<wfp::control::ClassifyVerdict> EngineWatch::reauthorization(UINT64 operation, platform::Time deadline) {
  return wait_for(deadline, [&]() -> std::optional<wfp::control::ClassifyVerdict> {
    auto found = reauthorizations_.find(operation);
    if (found == reauthorizations_.end()) return std::nullopt;
    return found->second;
  });
}

std::optional<SeenInjection> EngineWatch::accept_injection(UINT64 operation, platform::Time deadline) {
  return wait_for(deadline, [&]() -> std::optional<SeenInjection> {
    auto found = std::find_if(injections_.begin(), injections_.end(), [&](const SeenInjection& seen) {
      return seen.info.direction == wfp::control::TransportDirection::kReceive &&
             seen.info.reauthorized_operation == operation;
    });
    if (found == injections_.end()) return std::nullopt;
    return *found;
  });
}

// Matching sends are moved out of the store, so each one is returned only once. Receive injections
// and other endpoints' sends stay in place.
std::vector<SeenInjection> EngineWatch::take_sends(UINT64 endpoint_handle) {
  std::lock_guard lock(mutex_);
  std::vector<SeenInjection> sends;
  std::erase_if(injections_, [&](const SeenInjection& seen) {
    if (seen.info.direction != wfp::control::TransportDirection::kSend || seen.info.endpoint_handle != endpoint_handle) {
      return false;
    }
    sends.push_back(seen);
    return true;
  });
  return sends;
}

}  // namespace hostsim
