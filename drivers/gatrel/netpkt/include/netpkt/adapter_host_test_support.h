// For tests: the host operations over stand-in adapters, which the tests put in gExternalAdaptOps in
// place of Gatrel's own.
#pragma once

#include "km/status.h"
#include "netpkt/adapter_host.h"

namespace netpkt_testing {

// The reference operations (0 to 3) and the flags (10) over stand-in adapters of type `Adapter`,
// which count their `references` and hold their `flags`; a test adds the operations it watches
// (what is sent, the adapters found by address).
template <class Adapter>
ExternalAdaptOpsTable fake_adapter_ops() {
  ExternalAdaptOpsTable ops = {};
  ops.ExternalAdaptAddRef = [](PVOID adapter, PVOID* out) {
    if (adapter == nullptr || out == nullptr) return STATUS_INVALID_PARAMETER;
    ++static_cast<Adapter*>(adapter)->references;
    *out = adapter;
    return STATUS_SUCCESS;
  };
  ops.ExternalAdaptRelease = [](PVOID* slot) {
    if (slot == nullptr || *slot == nullptr) return;
    --static_cast<Adapter*>(*slot)->references;
    *slot = nullptr;
  };
  ops.ExternalAdaptAddRefs = [](PVOID adapter, LONG n) { return static_cast<Adapter*>(adapter)->references += n; };
  ops.ExternalAdaptReleaseRefs = [](PVOID adapter, LONG n) { return static_cast<Adapter*>(adapter)->references -= n; };
  ops.ExternalAdaptGetFlags = [](PVOID adapter) { return static_cast<Adapter*>(adapter)->flags; };
  return ops;
}

}  // namespace netpkt_testing
