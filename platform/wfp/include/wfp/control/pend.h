// Test control of pended operations: how a completed connect is re-authorized, what is parked, and
// what each re-authorization decided (namespace wfp::control).
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "wfp/control/engine.h"

namespace wfp::control {

// Where the re-authorization of a completed operation runs: inside FwpsCompleteOperation0 (or, for
// an accept, inside FwpsInjectTransportReceiveAsync0), or later on the engine's thread (a system
// thread of the System process, started here; its work is due 100 ns after it was queued: advance by any amount runs it, alone).
// Inside the call by default.
enum class ReauthorizationMode { kInsideCall, kEngineThread };
void set_reauthorization_mode(ReauthorizationMode mode);

enum class PendState {
  kParked,             // pended, not completed
  kAwaitingInjection,  // an accept completed, waiting for its packet to be injected as received
  kReauthorizing,      // completed, its re-authorization queued to the engine thread or running
  kReauthorized,       // classified again
};

struct PendedOperationInfo {
  UINT64 id;  // ClassifyVerdict::pended_operation
  GUID layer_key;
  UINT16 layer_id;
  UINT64 transport_endpoint_handle;  // from the metadata, 0 when absent
  PendState state;
  std::optional<ClassifyVerdict> reauthorization;
};
// Every operation pended since the engine started, in pend order, but those forgotten.
std::vector<PendedOperationInfo> pended_operations();
// The owner of a re-authorized operation is done with it (a relay whose connection ended): the
// engine forgets its record, so that a long run holds only the operations still under way. False
// for an operation not re-authorized yet (the engine still needs it), and for one the engine did
// not pend or forgot already.
bool forget_pended_operation(UINT64 id);

// Called with each re-authorization's outcome, on the thread that ran it, after the classify
// returned (for an accept, before the injected list is delivered or dropped). One observer; an
// empty function removes it; start_engine clears it.
using ReauthorizationObserver = std::function<void(UINT64 operation_id, const ClassifyVerdict& verdict)>;
void set_reauthorization_observer(ReauthorizationObserver observer);

}  // namespace wfp::control
