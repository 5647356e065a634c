// What the engine tells the simulator while a life plays: the re-authorizations of pended
// operations and the packets callouts inject. One watch a life, for as long as it plays; one thread
// waits for them. Lives may play at once (each simulator's on threads of its own): the engine's
// one observer of each kind tells every watch alive, and each picks its life's by operation and
// endpoint handle.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "km/dispatcher.h"
#include "wfp/control/pend.h"
#include "wfp/control/transport_injection.h"

namespace hostsim {

// A transport injection and the bytes of its lists when the engine reported it (from each list's
// data start; the lists themselves go back to the callout once it completes them).
struct SeenInjection {
  wfp::control::TransportInjectionInfo info;
  std::vector<UCHAR> data;
};

class EngineWatch {
 public:
  // Installs the engine's observers when no other watch is alive; the last one's destructor
  // removes them.
  EngineWatch();
  ~EngineWatch();
  EngineWatch(const EngineWatch&) = delete;
  EngineWatch& operator=(const EngineWatch&) = delete;

  // The re-authorization of the operation, waiting for it until the interrupt time `deadline`
  // (nullopt when it has not come by then).
  std::optional<wfp::control::ClassifyVerdict> reauthorization(UINT64 operation, platform::Time deadline);
  // The receive injection that re-authorized the accept, waiting for it likewise.
  std::optional<SeenInjection> accept_injection(UINT64 operation, platform::Time deadline);
  // Send injections of the endpoint seen so far, each once.
  std::vector<SeenInjection> take_sends(UINT64 endpoint_handle);

 private:
  friend struct EngineWatchers;
  void reauthorized(UINT64 operation, const wfp::control::ClassifyVerdict& verdict);
  void injected(const SeenInjection& seen);

  // Waits until `found` answers a value or the deadline passes.
  template <typename Found>
  auto wait_for(platform::Time deadline, Found found) -> decltype(found());

  std::mutex mutex_;
  KEVENT changed_;  // synchronization: something arrived
  std::map<UINT64, wfp::control::ClassifyVerdict> reauthorizations_;
  std::vector<SeenInjection> injections_;
};

}  // namespace hostsim
