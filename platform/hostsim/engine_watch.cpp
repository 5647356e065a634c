#include "engine_watch.h"

#include <algorithm>

#include "base/scheduler.h"
#include "km/km.h"
#include "ndis/control/shapes.h"

namespace hostsim {

EngineWatch::EngineWatch() {
  KeInitializeEvent(&changed_, SynchronizationEvent, FALSE);
  wfp::control::set_reauthorization_observer([this](UINT64 operation, const wfp::control::ClassifyVerdict& verdict) {
    {
      std::lock_guard lock(mutex_);
      reauthorizations_[operation] = verdict;
    }
    KeSetEvent(&changed_, 0, FALSE);
  });
  wfp::control::set_transport_injection_observer([this](const wfp::control::TransportInjectionInfo& injection) {
    SeenInjection seen{injection, {}};
    for (const NET_BUFFER_LIST* list : injection.lists) {
      std::vector<UCHAR> bytes = ndis::control::data_of(list);
      seen.data.insert(seen.data.end(), bytes.begin(), bytes.end());
    }
    {
      std::lock_guard lock(mutex_);
      injections_.push_back(std::move(seen));
    }
    KeSetEvent(&changed_, 0, FALSE);
  });
}

EngineWatch::~EngineWatch() {
  wfp::control::set_reauthorization_observer(nullptr);
  wfp::control::set_transport_injection_observer(nullptr);
}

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
